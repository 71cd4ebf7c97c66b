#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that serves fixed pages and records every request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvo::test {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;
  std::string user_agent;
};

class LoopbackServer {
 public:
  /// Listens on 127.0.0.1:`port`; ok() is false when the port cannot be bound.
  explicit LoopbackServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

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
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::string lower_head;
    for (char c : head)
      lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower_head.find("\r\n" + name + ":");
    if (pos == std::string::npos) return {};
    pos += name.size() + 3;
    auto end = head.find("\r\n", pos);
    std::string value = head.substr(pos, end - pos);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    return value;
  }

  void handle(int client) {
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    r.host = header(head, "host");
    r.user_agent = header(head, "user-agent");
    std::string path = r.target.substr(0, r.target.find('?'));
    std::string status = "404 Not Found", body = "not found", type = "text/plain";
    {
      std::lock_guard lock(mutex_);
      if (auto it = pages_.find(path); it != pages_.end()) {
        status = "200 OK";
        body = it->second;
        auto typed = types_.find(path);
        type = typed != types_.end() ? typed->second : "text/html; charset=utf-8";
      } else if (path == "/report") {
        status = "204 No Content";
        body.clear();
      }
    }
    std::string response =
        "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    changed_.notify_all();
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> types_;  // pages not served as text/html
  std::vector<Request> requests_;
};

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
