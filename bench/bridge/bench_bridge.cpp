// Bridge benchmark: from a page, sequential calls through the shell's bridge, gate and the real
// command dispatcher (`ping`; `ping` carrying a 40-line print_ticket payload; `print_ticket` of
// 40 lines to a loopback printer), beside bare WebKit references in the same process, the two
// taking turns block by block.
// Usage: bench_bridge [CALLS [PRINTS [BLOCKS]]]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/run.hpp"
#include "bare_webkit.hpp"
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

// Page-timed milliseconds per kind of call, summed over the measured blocks.
struct Timings {
  double ping = 0;
  double payload = 0;
  double print = 0;
  bool failed = false;
  double& operator[](const std::string& kind) {
    return kind == "ping" ? ping : kind == "payload" ? payload : print;
  }
};

struct Result {
  Timings ours;
  Timings bare;
  Timings bare_world;  // ping and payload only: the bare page with its handler in a script world
  std::string job;     // the bytes of the shell's print_ticket, as the printer received them
};

// The shell's page and a bare page take turns: the shell's page runs a block of calls, reports
// it with a `block` call, and the handler of that call runs the bare page's block of the same
// kind before it answers. Both loops thus see the same machine at the same moments.
Result interleaved_round_trips(int calls, int prints, int blocks, Sink& sink,
                               const std::string& payload) {
  Result r;
  std::unique_ptr<norvo::bench::BarePage> bare, bare_world;
  norvo::shell::Builder builder;
  builder.access(norvo::command_access());
  const int per_call_block = calls / blocks, per_print_block = prints / blocks;
  const std::string page =
      "<!doctype html><script>" + norvo::bench::page_constants(payload, "") +
      "var ipc = window.__NORVO_IPC__;"
      "async function loop(kind, n) {"
      "  var i, t0 = performance.now();"
      "  if (kind === 'ping') { for (i = 0; i < n; i++) await ipc.invoke('ping'); }"
      "  else if (kind === 'payload') { for (i = 0; i < n; i++) await ipc.invoke('ping', payload); "
      "}"
      "  else { for (i = 0; i < n; i++) await ipc.invoke('print_ticket', payload); }"
      "  return performance.now() - t0;"
      "}"
      "(async function () {"
      "  var kinds = [['ping', " +
      std::to_string(per_call_block) + "], ['payload', " + std::to_string(per_call_block) +
      "], ['print', " + std::to_string(per_print_block) +
      "]];"
      "  await loop('ping', 200); await loop('payload', 200);"
      "  if (kinds[2][1] > 0) await loop('print', 20);"
      "  await ipc.invoke('ready', {});"
      "  for (var k = 0; k < kinds.length; k++) {"
      "    if (kinds[k][1] <= 0) continue;"
      "    for (var b = 0; b < " +
      std::to_string(blocks) +
      "; b++) {"
      "      var ms = await loop(kinds[k][0], kinds[k][1]);"
      "      await ipc.invoke('block', {kind: kinds[k][0], ms: ms});"
      "    }"
      "  }"
      "  await ipc.invoke('result', {});"
      "})().catch(function (e) { window.__NORVO_IPC__.invoke('result', {error: String(e)}); });"
      "</script>";
  builder.register_uri_scheme("bench", [page](const norvo::shell::SchemeRequest&) {
    return norvo::shell::SchemeResponse{200, {{"Content-Type", "text/html"}}, page};
  });
  builder.invoke_handler([&](norvo::shell::AppHandle& app, const norvo::shell::InvokeCall& call)
                             -> std::optional<norvo::shell::Reply> {
    std::optional<nlohmann::json> tree;
    if (!call.payload.is_bytes()) tree = call.payload.json().tree();
    const nlohmann::json* args = tree ? &*tree : nullptr;
    if (call.command == "ready") {
      // The shell's warm-up printed 20 jobs; the bare page posts the very same bytes.
      for (int i = 0; i < 200 && sink.jobs() < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      r.job = sink.last_job();
      bare->set_job(r.job);
      r.bare.failed |= bare->run_block("ping", 200) < 0 || bare->run_block("payload", 200) < 0;
      r.bare_world.failed |=
          bare_world->run_block("ping", 200) < 0 || bare_world->run_block("payload", 200) < 0;
      if (prints > 0) r.bare.failed |= bare->run_block("print", 20) < 0;
    } else if (call.command == "block" && args) {
      const std::string kind = args->value("kind", "");
      r.ours[kind] += args->value("ms", -1e9);
      const double ms = bare->run_block(kind, kind == "print" ? per_print_block : per_call_block);
      r.bare.failed |= ms < 0;
      r.bare[kind] += ms;
      if (kind != "print") {
        const double world_ms = bare_world->run_block(kind, per_call_block);
        r.bare_world.failed |= world_ms < 0;
        r.bare_world[kind] += world_ms;
      }
    } else if (call.command == "result") {
      if (args && args->contains("error")) {
        std::fprintf(stderr, "page: %s\n", (*args)["error"].dump().c_str());
        r.ours.failed = true;
      }
      app.exit(0);
    } else {
      return norvo::commands::dispatch(app, call);
    }
    return norvo::shell::Reply::success(nullptr);
  });
  builder.setup([&](norvo::shell::AppHandle& app) -> norvo::Result<void> {
    // The bare page first: both web views exist before either loop is timed.
    bare = std::make_unique<norvo::bench::BarePage>(payload, sink.port());
    if (!bare->ready()) return norvo::err("the bare page did not load");
    bare_world = std::make_unique<norvo::bench::BarePage>(payload, sink.port(), "bare-world");
    if (!bare_world->ready()) return norvo::err("the bare page of the script world did not load");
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
    r.ours.failed = true;
  }
  bare.reset();
  bare_world.reset();
  return r;
}

void row(const char* name, int calls, double ms) {
  std::printf("%-36s %8d calls %10.1f ms %10.0f calls/s %8.1f us/call\n", name, calls, ms,
              calls / (ms / 1000.0), ms * 1000.0 / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int prints = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int blocks = argc > 3 ? std::atoi(argv[3]) : 20;
  if (blocks <= 0 || calls < blocks || prints < 0) {
    std::fprintf(stderr, "usage: bench_bridge [CALLS [PRINTS [BLOCKS]]] (CALLS >= BLOCKS > 0)\n");
    return 2;
  }
  Sink sink;
  const std::string payload = print_payload(sink.port());
  const auto r = interleaved_round_trips(calls, prints, blocks, sink, payload);
  const int measured_calls = calls / blocks * blocks, measured_prints = prints / blocks * blocks;
  if (measured_prints > 0 && r.job.empty()) {
    std::fprintf(stderr, "the shell's print_ticket reached no printer\n");
    return 1;
  }
  if (measured_prints > 0 && sink.last_job() != r.job) {
    std::fprintf(stderr, "the bare page's job differs from the shell's (%zu against %zu bytes)\n",
                 sink.last_job().size(), r.job.size());
    return 1;
  }
  if (r.ours.failed || r.bare.failed || r.bare_world.failed || r.ours.ping <= 0 ||
      r.bare.ping <= 0 || r.ours.payload <= 0 || r.bare.payload <= 0 ||
      (measured_prints > 0 && (r.ours.print <= 0 || r.bare.print <= 0))) {
    std::fprintf(stderr, "benchmark failed (shell %.1f/%.1f/%.1f ms, bare %.1f/%.1f/%.1f ms)\n",
                 r.ours.ping, r.ours.payload, r.ours.print, r.bare.ping, r.bare.payload,
                 r.bare.print);
    return 1;
  }
  row("shell ping", measured_calls, r.ours.ping);
  row("bare ping", measured_calls, r.bare.ping);
  row("shell ping, 40-line payload", measured_calls, r.ours.payload);
  row("bare message, 40-line payload", measured_calls, r.bare.payload);
  row("bare ping, handler in a script world", measured_calls, r.bare_world.ping);
  row("bare payload, handler in a script world", measured_calls, r.bare_world.payload);
  if (measured_prints > 0) {
    row("shell print_ticket, 40 lines", measured_prints, r.ours.print);
    row("bare page writing the job", measured_prints, r.bare.print);
    std::printf("job bytes %zu\n", r.job.size());
  }
  return 0;
}
