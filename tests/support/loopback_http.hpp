#pragma once
// The page server of the end-to-end tests and the decoding of what test pages report.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace norvo::test {

/// The page server of the end-to-end tests: fixed pages by path, 204 for /report, 404 for the
/// rest; every request is recorded.
class LoopbackServer {
 public:
  /// Listens on 127.0.0.1:`port`; ok() is false when the port cannot be bound.
  explicit LoopbackServer(std::uint16_t port)
      : server_(port, [this](const std::string& target, Connection& c) { answer(target, c); }) {}

  bool ok() const { return server_.ok(); }

  /// Serves `body` as text/html for the exact path (query ignored).
  void page(std::string path, std::string body) {
    std::lock_guard lock(mutex_);
    types_.erase(path);
    pages_[std::move(path)] = std::move(body);
  }

  /// Serves `body` with the Content-Type `type` for the exact path (query ignored).
  void page(std::string path, std::string body, std::string type) {
    std::lock_guard lock(mutex_);
    types_[path] = std::move(type);
    pages_[std::move(path)] = std::move(body);
  }

  /// Answers the exact path (query ignored) with whatever `responder` sends: a redirect, a slow
  /// page, headers of its own.
  void respond(std::string path, std::function<void(Connection&)> responder) {
    std::lock_guard lock(mutex_);
    responders_[std::move(path)] = std::move(responder);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  /// Waits until `pred` holds for the recorded requests, or `limit` passes.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& pred,
                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(requests_); });
  }

 private:
  void answer(const std::string& target, Connection& c) {
    const std::string path = target.substr(0, target.find('?'));
    std::string status = "404 Not Found", body = "not found", type = "text/plain";
    std::function<void(Connection&)> responder;
    {
      std::lock_guard lock(mutex_);
      if (auto r = responders_.find(path); r != responders_.end()) {
        responder = r->second;
      } else if (auto it = pages_.find(path); it != pages_.end()) {
        status = "200 OK";
        body = it->second;
        auto typed = types_.find(path);
        type = typed != types_.end() ? typed->second : "text/html; charset=utf-8";
      } else if (path == "/report") {
        status = "204 No Content";
        body.clear();
      }
    }
    if (responder) {
      responder(c);
    } else {
      c.send("HTTP/1.1 " + status + "\r\nContent-Type: " + type +
             "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(c.request());
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> types_;  // pages not served as text/html
  std::map<std::string, std::function<void(Connection&)>> responders_;
  std::vector<Request> requests_;
  HttpServer server_;  // last: stopped first, before what its threads use
};

/// A page server on the first port of [`first`, `last`) that can be bound, which `port` is set
/// to; nullptr when none can.
inline std::unique_ptr<LoopbackServer> loopback_server_between(std::uint16_t first,
                                                               std::uint16_t last,
                                                               std::uint16_t& port) {
  for (port = first; port < last; ++port) {
    auto server = std::make_unique<LoopbackServer>(port);
    if (server->ok()) return server;
  }
  return nullptr;
}

/// `in` with every %XX escape replaced by its byte.
inline std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

/// The decoded value of the query parameter `name` of a request target; nullopt when absent.
inline std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  for (std::string_view rest = target.substr(q + 1); !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return std::nullopt;
}

/// The JSON value a test page sent as GET /report?NAME=<percent-encoded JSON>, from the first such
/// request; nullopt when the page sent none.
inline std::optional<nlohmann::json> report(const std::vector<Request>& requests,
                                            const std::string& name) {
  const std::string prefix = "/report?" + name + "=";
  for (const Request& r : requests) {
    if (r.target.rfind(prefix, 0) != 0) continue;
    return nlohmann::json::parse(percent_decode(r.target.substr(prefix.size())), nullptr, false);
  }
  return std::nullopt;
}

}  // namespace norvo::test
