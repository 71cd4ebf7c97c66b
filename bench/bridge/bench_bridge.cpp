// Bridge benchmark: from a page, sequential calls through the shell's bridge, gate and the real
// command dispatcher (`ping`; `ping` carrying a 40-line print_ticket payload; `print_ticket` of
// 40 lines to a loopback printer), beside bare WebKit references measured in the same run.
// Usage: bench_bridge [CALLS [PRINTS]]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "bare_webkit.hpp"
#include "app/run.hpp"
#include "commands/dispatcher.hpp"
#include "shell/builder.hpp"

namespace {

// A loopback printer: takes connections one after another, reads each to its end, keeps the last
// job's bytes.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string last_job() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  long jobs() const { return jobs_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string job;
      char buf[65536];
      for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) job.append(buf, std::size_t(n));
      close(c);
      std::lock_guard lock(mutex_);
      last_ = std::move(job);
      ++jobs_;
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> jobs_{0};
  std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

// The arguments of a 40-line print_ticket, as bench/run's printing figure builds them.
std::string print_payload(std::uint16_t port) {
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%s{\"text\":\"Articulo %d ........ 12,50\",\"align\":\"%s\",\"bold\":%s,"
                  "\"double_height\":%s}",
                  i ? "," : "", i, i % 3 == 0 ? "right" : "left", i % 2 == 0 ? "true" : "false",
                  i == 0 ? "true" : "false");
    lines += line;
  }
  return "{\"printerType\":\"network\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"lines\":[" + lines + "]}";
}

norvo::bench::Timings shell_round_trips(int calls, int prints, const std::string& payload) {
  norvo::bench::Timings t;
  norvo::shell::Builder builder;
  builder.gate(norvo::command_gate());
  const std::string n = std::to_string(calls), p = std::to_string(prints);
  const std::string page =
      "<!doctype html><script>" + norvo::bench::page_constants(payload, "") +
      "(async function () {"
      "  var ipc = window.__NORVO_IPC__, out = {}, i, t0;"
      "  for (i = 0; i < 200; i++) await ipc.invoke('ping');"
      "  t0 = performance.now();"
      "  for (i = 0; i < " +
      n +
      "; i++) await ipc.invoke('ping');"
      "  out.ping = performance.now() - t0;"
      "  for (i = 0; i < 200; i++) await ipc.invoke('ping', payload);"
      "  t0 = performance.now();"
      "  for (i = 0; i < " +
      n +
      "; i++) await ipc.invoke('ping', payload);"
      "  out.payload = performance.now() - t0;"
      "  if (" +
      p +
      " > 0) {"
      "    for (i = 0; i < 20; i++) await ipc.invoke('print_ticket', payload);"
      "    t0 = performance.now();"
      "    for (i = 0; i < " +
      p +
      "; i++) await ipc.invoke('print_ticket', payload);"
      "    out.print = performance.now() - t0;"
      "  }"
      "  await ipc.invoke('result', out);"
      "})().catch(function (e) { window.__NORVO_IPC__.invoke('result', {error: String(e)}); });"
      "</script>";
  builder.register_uri_scheme("bench", [page](const norvo::shell::SchemeRequest&) {
    return norvo::shell::SchemeResponse{200, {{"Content-Type", "text/html"}}, page};
  });
  builder.invoke_handler(
      [&t](norvo::shell::AppHandle& app,
           const norvo::shell::InvokeCall& call) -> std::optional<norvo::shell::Reply> {
        if (call.command != "result") return norvo::commands::dispatch(app, call);
        const auto& out = std::get<nlohmann::json>(call.payload);
        if (out.contains("error")) std::fprintf(stderr, "page: %s\n", out["error"].dump().c_str());
        t.ping = out.value("ping", -1.0);
        t.payload = out.value("payload", -1.0);
        t.print = out.value("print", -1.0);
        app.exit(0);
        return norvo::shell::Reply::success(nullptr);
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
  if (auto code = builder.run(std::move(config)); !code) {
    std::fprintf(stderr, "shell run failed: %s\n", code.error().c_str());
  }
  return t;
}

void row(const char* name, int calls, double ms) {
  std::printf("%-36s %8d calls %10.1f ms %10.0f calls/s %8.1f us/call\n", name, calls, ms,
              calls / (ms / 1000.0), ms * 1000.0 / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int prints = argc > 2 ? std::atoi(argv[2]) : 1000;
  Sink sink;
  const std::string payload = print_payload(sink.port());
  // The first web view of a process runs markedly slower (its processes still settling): a bare
  // pass that nobody reads takes that turn, so both measured loops start alike.
  (void)norvo::bench::bare_round_trips(std::min(calls, 2000), 0, payload, "", sink.port());
  const auto ours = shell_round_trips(calls, prints, payload);
  const std::string job = sink.last_job();
  if (prints > 0 && job.empty()) {
    std::fprintf(stderr, "the shell's print_ticket reached no printer\n");
    return 1;
  }
  const auto bare = norvo::bench::bare_round_trips(calls, prints, payload, job, sink.port());
  if (sink.last_job() != job) {
    std::fprintf(stderr, "the bare page's job differs from the shell's (%zu against %zu bytes)\n",
                 sink.last_job().size(), job.size());
    return 1;
  }
  if (ours.ping <= 0 || ours.payload <= 0 || bare.ping <= 0 || bare.payload <= 0 ||
      (prints > 0 && (ours.print <= 0 || bare.print <= 0))) {
    std::fprintf(stderr, "benchmark failed (shell %.1f/%.1f/%.1f ms, bare %.1f/%.1f/%.1f ms)\n",
                 ours.ping, ours.payload, ours.print, bare.ping, bare.payload, bare.print);
    return 1;
  }
  row("shell ping", calls, ours.ping);
  row("bare ping", calls, bare.ping);
  row("shell ping, 40-line payload", calls, ours.payload);
  row("bare message, 40-line payload", calls, bare.payload);
  if (prints > 0) {
    row("shell print_ticket, 40 lines", prints, ours.print);
    row("bare page writing the job", prints, bare.print);
    std::printf("job bytes %zu\n", job.size());
  }
  return 0;
}
