#pragma once
// The tests' HTTP/1.1 server (on 127.0.0.1 unless told otherwise): one thread per connection,
// responses scripted per request by the test. LoopbackServer (loopback_http.hpp) builds the page
// server on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvo::test {

/// What the client asked for: the request line's parts and two headers.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;
  std::string user_agent;
};

/// One accepted connection, handed to the route with the request.
class Connection {
 public:
  Connection(int fd, Request request, const std::atomic<bool>& stopping, std::mutex& m,
             std::condition_variable& cv)
      : fd_(fd), request_(std::move(request)), stopping_(stopping), m_(m), cv_(cv) {}
  const Request& request() const { return request_; }
  /// Sends all of `bytes`; false once the client has gone.
  bool send(const std::string& bytes);
  /// Waits `d` or until the server stops, whichever comes first.
  void stall(std::chrono::milliseconds d);

 private:
  int fd_;
  Request request_;
  const std::atomic<bool>& stopping_;
  std::mutex& m_;
  std::condition_variable& cv_;
};

class HttpServer {
 public:
  /// Called for every request with its target (path and query); what it sends is the answer.
  using Route = std::function<void(const std::string& target, Connection& c)>;
  /// Listens on `address` (IPv4), on a port the system picks; throws when it cannot.
  explicit HttpServer(Route route, std::string address = "127.0.0.1");
  /// Listens on 127.0.0.1:`port`; ok() is false when the port cannot be bound.
  HttpServer(std::uint16_t port, Route route);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  /// A complete response with a Content-Length and "Connection: close".
  static std::string response(int status, const std::string& body,
                              const std::string& extra_headers = "");

 private:
  bool listen(std::uint16_t port);
  void accept_loop();
  void serve(int fd);

  Route route_;
  std::string address_ = "127.0.0.1";
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace norvo::test
