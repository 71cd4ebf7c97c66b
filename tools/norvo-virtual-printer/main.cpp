// norvo-virtual-printer: a loopback ESC/POS printer that keeps every job as bytes and as a PNG
// receipt and its transcript, for developing and supporting printing without a real printer.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "server.hpp"

// fontconfig keeps its caches until the process ends; leak-checking builds should not report them.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its C name, hence extern "C". Each line of the returned text
  // is one suppression, and this one drops leaks whose stack passes through the named library.
  return "leak:libfontconfig.so\n";
}

namespace {

// Goes to stdout for --help and to stderr after a bad argument. The defaults quoted here are plain
// text, while an option left out keeps whatever ServerOptions starts with, so a changed default
// has to be changed in both places.
constexpr const char* kUsage =
    "usage: norvo-virtual-printer [--listen ADDR:PORT] [--out DIR] [--width 576|384] [--once]\n"
    "                             [--encoding code-tables|utf-8] [--http ADDR:PORT]\n"
    "                             [--paper-out] [--paper-near-end] [--cover-open] [--offline]\n"
    "                             [--idle-ms N] [--job-ms N] [--max-bytes N]\n"
    "                             [--max-connections N] [--fresh-state] [--show-markers]\n"
    "                             [--allow-non-loopback] [--http-idle-ms N]\n"
    "  --listen ADDR:PORT   numeric address to listen on (default 127.0.0.1:9100; port 0 picks "
    "one)\n"
    "  --out DIR            where job-N.bin, job-N.png and job-N.txt are written (default "
    "./receipts)\n"
    "  --width DOTS         paper width: 576 (80 mm, 48 columns) or 384 (58 mm, 32 columns)\n"
    "  --encoding E         how text bytes print: code-tables (ESC t, PC437 at start, as from\n"
    "                       the factory) or utf-8 (a printer configured for UTF-8)\n"
    "  --http ADDR:PORT     serve the live receipt view there (port 0 picks one)\n"
    "  --paper-out          report no paper and print nothing\n"
    "  --paper-near-end     report the paper near its end (prints as usual)\n"
    "  --cover-open         report the cover open and print nothing\n"
    "  --offline            report off line and print nothing\n"
    "  --once               exit after the first job\n"
    "  --idle-ms N          end a job after N ms without data (default 10000)\n"
    "  --job-ms N           end a job N ms after it started, whatever arrives (default 30000)\n"
    "  --max-bytes N        cut a job at N bytes (default 16777216)\n"
    "  --max-connections N  connections served at the same time (default 8)\n"
    "  --fresh-state        start every job from the power-on state (by default, as a printer,\n"
    "                       what a job sets lasts into the next until ESC @)\n"
    "  --show-markers       also draw on the receipt what leaves no ink (unknown commands,\n"
    "                       drawer pulses, the buzzer); they are always in the transcript\n"
    "  --allow-non-loopback let --listen and --http name an address other machines reach\n"
    "                       (receipts carry customer data; refused without this option)\n"
    "  --http-idle-ms N     close a live view connection silent for N ms (default 2000)\n";

// Takes the whole string as one decimal number within min and max, both included, and writes out
// only on success. Text such as "10ms" fails because strtol stops at the "m" and *end is not the
// terminator; an empty string fails because end never leaves text.
bool parse_int(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

// Reads the options from left to right into one ServerOptions, then hands over to run_server. A
// repeated option keeps its last value, and the fault switches can be combined. The exit status is
// 0 after a normal end or --help, 1 when run_server returns an error, and 2 for a bad argument.
int main(int argc, char** argv) {
  norvo::virtual_printer::ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Tested before each argv[++i], so an option standing last without its value falls through to
    // the error branch instead of reading past the arguments.
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (a == "--once") {
      o.once = true;
    } else if (a == "--paper-out") {
      o.faults.paper_out = true;
    } else if (a == "--paper-near-end") {
      o.faults.paper_near_end = true;
    } else if (a == "--cover-open") {
      o.faults.cover_open = true;
    } else if (a == "--allow-non-loopback") {
      o.allow_non_loopback = true;
    } else if (a == "--http-idle-ms" && has_value && parse_int(argv[++i], 1, 3600000, v)) {
      // The upper bound given to parse_int fits an int, so this cast loses nothing; the other
      // casts to int below rely on their bounds in the same way.
      o.http_idle_ms = static_cast<int>(v);
    } else if (a == "--fresh-state") {
      o.fresh_state = true;
    } else if (a == "--show-markers") {
      o.markers_on_paper = true;
    } else if (a == "--offline") {
      o.faults.offline = true;
    } else if (a == "--encoding" && has_value &&
               (std::string_view(argv[i + 1]) == "utf-8" ||
                std::string_view(argv[i + 1]) == "code-tables")) {
      // The condition only peeked at argv[i + 1]; the index moves here, once the value is known to
      // be one of the two names.
      o.encoding = std::string_view(argv[++i]) == "utf-8"
                       ? norvo::virtual_printer::TextEncoding::Utf8
                       : norvo::virtual_printer::TextEncoding::CodeTables;
    } else if (a == "--http" && has_value) {
      o.http = argv[++i];
    } else if (a == "--job-ms" && has_value && parse_int(argv[++i], 1, 86400000, v)) {
      o.job_ms = static_cast<int>(v);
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
      // When parse_int refuses a value, the index has already moved on, so argv[i] is the value:
      // "--idle-ms 0" reports '0'. An unknown option, or one lacking its value, is reported by its
      // own name.
      std::fprintf(stderr, "norvo-virtual-printer: bad argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // Has to be set before run_server starts writing to sockets: with the signal ignored, a write to
  // a closed connection fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the printer
  auto r = norvo::virtual_printer::run_server(o);
  if (!r) {
    std::fprintf(stderr, "norvo-virtual-printer: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
