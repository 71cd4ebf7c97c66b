#pragma once
// Real loopback peers and process helpers for the command tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.hpp"
#include "http_server.hpp"
#include "loopback.hpp"
#include "shell/types.hpp"

namespace norvo::commands::testing {

/// A minimal HTTP/1.1 server on 127.0.0.1: GET of a known path answers 200 with its body, any
/// other path 404.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::map<std::string, std::string> bodies);
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::map<std::string, std::string> bodies_;
  test::HttpServer server_;  // last: stopped before the bodies go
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
