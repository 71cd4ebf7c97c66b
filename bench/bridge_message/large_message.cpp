// Peak RSS growth and time while one 64 MiB message is handled: `[{},...]` as a JSON payload, or
// `[255,...]` as a bytes payload (argument `bytes`). Run each case in its own process.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include "shell/bridge.hpp"
using namespace norvo::shell;
// Peak resident memory only rises during a run, so two readings differ by the growth of the peak.
// stol skips the padding after the label and stops before the unit.
static long hwm_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
int main(int argc, char** argv) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const bool bytes = argc > 1 && std::string(argv[1]) == "bytes";
  const std::size_t size = (std::size_t{64} << 20) - 200;
  std::string text;
  // The closing text fits in the 200 spare bytes, so the string never reallocates. A reallocation
  // would hold two buffers at once and raise the peak before the first reading.
  text.reserve(size + 200);
  text.append("{\"key\":\"" + key + "\",\"cmd\":\"ping\",\"payload\":{\"" +
              (bytes ? "bytes" : "json") + "\":" + (bytes ? "[255" : "[{}"));
  while (text.size() < size) text += bytes ? ",255" : ",{}";
  text += "]}}";
  // Read once the message is built, so its own memory is not counted.
  const long before = hwm_kib();
  const CallTarget gate{[&](std::string_view k) { return k == key; },
                        [](const InvokeCall&) { return Reply::success(1); }};
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = handle_message(text, CallSource{"main", "main", "https://x/"}, gate);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long after = hwm_kib();
  // The readings are in KiB: growth of 131072 prints as 128.0 MiB, or about 2.00 bytes per message
  // byte.
  std::printf(
      "%s: message %zu bytes, reply %s, peak RSS growth %.1f MiB = %.2f bytes per message byte, "
      "%.0f ms\n",
      bytes ? "bytes" : "objects", text.size(), reply ? reply->c_str() : "none",
      (after - before) / 1024.0, (after - before) * 1024.0 / text.size(), ms);
}
