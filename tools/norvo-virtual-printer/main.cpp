// norvo-virtual-printer: a loopback ESC/POS printer that keeps every job as bytes and as a PNG
// receipt, for developing and supporting printing without a real printer.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "server.hpp"

// fontconfig keeps its caches until the process ends; leak-checking builds should not report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

constexpr const char* kUsage =
    "usage: norvo-virtual-printer [--listen ADDR:PORT] [--out DIR] [--width 576|384] [--once]\n"
    "                             [--idle-ms N] [--max-bytes N] [--max-connections N]\n"
    "  --listen ADDR:PORT   numeric address to listen on (default 127.0.0.1:9100; port 0 picks "
    "one)\n"
    "  --out DIR            where job-N.bin and job-N.png are written (default ./receipts)\n"
    "  --width DOTS         paper width: 576 (80 mm, 48 columns) or 384 (58 mm, 32 columns)\n"
    "  --once               exit after the first job\n"
    "  --idle-ms N          end a job after N ms without data (default 10000)\n"
    "  --max-bytes N        cut a job at N bytes (default 16777216)\n"
    "  --max-connections N  connections served at the same time (default 8)\n";

bool parse_int(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  norvo::virtual_printer::ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (a == "--once") {
      o.once = true;
    } else if (a == "--listen" && has_value) {
      o.listen = argv[++i];
    } else if (a == "--out" && has_value) {
      o.out_dir = argv[++i];
    } else if (a == "--width" && has_value && parse_int(argv[++i], 0, 100000, v) &&
               (v == 576 || v == 384)) {
      o.width_dots = static_cast<int>(v);
    } else if (a == "--idle-ms" && has_value && parse_int(argv[++i], 1, 3600000, v)) {
      o.idle_ms = static_cast<int>(v);
    } else if (a == "--max-bytes" && has_value && parse_int(argv[++i], 1, 1L << 30, v)) {
      o.max_bytes = static_cast<std::size_t>(v);
    } else if (a == "--max-connections" && has_value && parse_int(argv[++i], 1, 256, v)) {
      o.max_connections = static_cast<int>(v);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "norvo-virtual-printer: bad argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the printer
  auto r = norvo::virtual_printer::run_server(o);
  if (!r) {
    std::fprintf(stderr, "norvo-virtual-printer: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
