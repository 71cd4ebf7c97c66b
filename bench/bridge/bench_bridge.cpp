// Bridge benchmark: sequential `ping` calls from a page through the shell's bridge, gate and a
// trivial handler, beside a bare WebKit script-message round trip measured in the same run.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bare_webkit.hpp"
#include "app/run.hpp"
#include "shell/builder.hpp"

namespace {

double shell_round_trips_ms(int calls) {
  double ms = -1;
  norvo::shell::Builder builder;
  builder.gate(norvo::command_gate());
  const std::string page =
      "<!doctype html><script>(async function () {"
      "  var ipc = window.__NORVO_IPC__;"
      "  for (var i = 0; i < 200; i++) await ipc.invoke('ping');"
      "  var t0 = performance.now();"
      "  for (var i = 0; i < " +
      std::to_string(calls) +
      "; i++) await ipc.invoke('ping');"
      "  await ipc.invoke('result', {ms: performance.now() - t0});"
      "})();</script>";
  builder.register_uri_scheme("bench", [page](const norvo::shell::SchemeRequest&) {
    return norvo::shell::SchemeResponse{200, {{"Content-Type", "text/html"}}, page};
  });
  builder.invoke_handler(
      [&ms](norvo::shell::AppHandle& app,
            const norvo::shell::InvokeCall& call) -> std::optional<norvo::shell::Reply> {
        if (call.command == "ping") return norvo::shell::Reply::success("pong");
        if (call.command == "result") {
          ms = std::get<nlohmann::json>(call.payload)["ms"].get<double>();
          app.exit(0);
          return norvo::shell::Reply::success(nullptr);
        }
        return std::nullopt;
      });
  builder.setup([](norvo::shell::AppHandle& app) -> norvo::Result<void> {
    norvo::shell::WindowSettings s;
    s.window.label = "main";
    s.window.url = "bench://page/";
    auto w = app.build_window(s);
    if (!w) return norvo::err(w.error());
    return {};
  });
  norvo::AppConfig config;
  config.frontend_location = "bench://page/";
  auto code = builder.run(std::move(config));
  if (!code) {
    std::fprintf(stderr, "shell run failed: %s\n", code.error().c_str());
    return -1;
  }
  return ms;
}

void row(const char* name, int calls, double ms) {
  std::printf("%-34s %8d calls %10.1f ms %10.0f calls/s %8.1f us/call\n", name, calls, ms,
              calls / (ms / 1000.0), ms * 1000.0 / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double shell_ms = shell_round_trips_ms(calls);
  const double bare_ms = norvo::bench::bare_round_trips_ms(calls);
  if (shell_ms <= 0 || bare_ms <= 0) {
    std::fprintf(stderr, "benchmark failed (shell %.1f ms, bare %.1f ms)\n", shell_ms, bare_ms);
    return 1;
  }
  row("shell bridge + gate + handler", calls, shell_ms);
  row("bare WebKit script message", calls, bare_ms);
  std::printf("shell / bare time per call: %.2f\n", shell_ms / bare_ms);
  return 0;
}
