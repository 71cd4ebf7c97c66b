#pragma once
// A small HTTP/1.1 server (on 127.0.0.1 unless told otherwise) for logo download tests: one thread
// per connection, responses scripted per path by the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvo::test {

/// One accepted connection, handed to the route with the request path.
class Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stopping, std::mutex& m, std::condition_variable& cv)
      : fd_(fd), stopping_(stopping), m_(m), cv_(cv) {}
  /// Sends all of `bytes`; false once the client has gone.
  bool send(const std::string& bytes);
  /// Waits `d` or until the server stops, whichever comes first.
  void stall(std::chrono::milliseconds d);

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::mutex& m_;
  std::condition_variable& cv_;
};

class HttpServer {
 public:
  using Route = std::function<void(const std::string& path, Connection& c)>;
  explicit HttpServer(Route route, std::string address = "127.0.0.1");
  ~HttpServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  /// A complete response with a Content-Length and "Connection: close".
  static std::string response(int status, const std::string& body,
                              const std::string& extra_headers = "");

 private:
  void accept_loop();
  void serve(int fd);

  Route route_;
  std::string address_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace norvo::test
