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
#include "loopback.hpp"
#include "shell/types.hpp"

namespace norvo::commands::testing {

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

using test::LoopbackPrinter;
using test::StderrCapture;
using test::TempDir;

/// Parses a payload written as JSON text.
shell::InvokeCall json_call(std::string command, const std::string& payload_json);

/// A loopback port with nothing listening on it.
std::uint16_t closed_port();

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace norvo::commands::testing
