#pragma once
// Real loopback peers and process helpers for the command tests.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "shell/types.hpp"

namespace norvo::commands::testing {

/// A TCP printer on 127.0.0.1 (port chosen by the system) that accepts connections and records
/// the bytes of each until the peer closes.
class LoopbackPrinter {
 public:
  LoopbackPrinter();
  ~LoopbackPrinter();
  std::uint16_t port() const { return port_; }
  /// Waits until `count` connections have ended (at most 10 s) and returns their bytes.
  std::vector<std::vector<std::uint8_t>> wait_for(std::size_t count);

 private:
  void serve();
  std::uint16_t port_ = 0;  // set while listener_ is made
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> jobs_;
};

/// A minimal HTTP/1.1 server on 127.0.0.1: GET of a known path answers 200 with its body, any
/// other path 404.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::map<std::string, std::string> bodies);
  ~LoopbackHttp();
  std::string url(const std::string& path) const;

 private:
  void serve();
  std::map<std::string, std::string> bodies_;
  std::uint16_t port_ = 0;  // set while listener_ is made
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using test::StderrCapture;
using test::TempDir;

/// Parses a payload written as JSON text.
shell::InvokeCall json_call(std::string command, const std::string& payload_json);

/// A loopback port with nothing listening on it.
std::uint16_t closed_port();

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace norvo::commands::testing
