// Test host of the shell's end-to-end tests: runs one scenario (argv[1]) on the real WebKitGTK
// backend under Xvfb and exits 0 when every check of that scenario passed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/run.hpp"
#include "lib/crash.hpp"
#include "pages.hpp"
#include "shell/builder.hpp"

using namespace std::chrono_literals;
using norvo::shell::AppHandle;
using norvo::shell::InvokeCall;
using norvo::shell::Reply;

namespace {

std::mutex g_mutex;
std::vector<std::string> g_failures;
std::set<std::string> g_passed;

void check(const std::string& name, bool ok, const std::string& detail = "") {
  std::lock_guard lock(g_mutex);
  std::cout << (ok ? "PASS " : "FAIL ") << name << (detail.empty() ? "" : " :: " + detail)
            << std::endl;
  if (ok) {
    g_passed.insert(name);
  } else {
    g_failures.push_back(name);
  }
}

norvo::AppConfig test_config() {
  norvo::AppConfig c;
  c.product.name = "Shell Test";
  c.product.version = "1.2.3";
  c.product.identifier = "app.norvo.shelltest";
  c.frontend_location = "test://app/";
  const std::vector<norvo::AccessGrant> grants{
      {norvo::AccessGrant::Origin::Local, "", {"main"}, {}},
      {norvo::AccessGrant::Origin::Remote, "https://pos.norvo.invalid", {"main"}, {}},
      {norvo::AccessGrant::Origin::Remote, "http://localhost:8081", {"main"}, {}},
  };
  for (const char* n : {"shell:window.is_fullscreen", "shell:window.list", "shell:path.join",
                        "shell:app.name", "shell:tray.new", "shell:window.inner_size"}) {
    c.access.emplace(n, grants);
  }
  return c;
}

norvo::shell::WindowSettings window(const std::string& label, const std::string& page) {
  norvo::shell::WindowSettings s;
  s.window.label = label;
  s.window.url = "test://app/" + page;
  s.window.create = false;
  return s;
}

/// Runs `fn` on a worker until it returns true or `limit` passes.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Host {
  norvo::shell::Builder builder;
  std::vector<std::string> navigations;
  std::atomic<int> finishes_needed{1};

  Host() {
    builder.gate(norvo::command_gate());
    builder.register_uri_scheme("test", [](const norvo::shell::SchemeRequest& r) {
      static const auto p = norvo::shell_e2e::pages();
      const auto path = r.uri.substr(std::string("test://app").size());
      const auto it = p.find(path.substr(0, path.find('?')));
      if (it == p.end())
        return norvo::shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "no"};
      return norvo::shell::SchemeResponse{
          200, {{"Content-Type", "text/html; charset=utf-8"}}, it->second};
    });
    builder.invoke_handler([this](AppHandle& app, const InvokeCall& call) -> std::optional<Reply> {
      const auto* json = std::get_if<nlohmann::json>(&call.payload);
      if (call.command == "report") {
        check((*json)["name"], (*json)["ok"], (*json)["detail"]);
        return Reply::success(nullptr);
      }
      if (call.command == "finish") {
        if (--finishes_needed == 0) app.exit(0);
        return Reply::success(nullptr);
      }
      if (call.command == "echo") {
        if (!json) return Reply::failure("bytes payload");
        return Reply::success(*json);
      }
      if (call.command == "fail") return Reply::failure((*json)["value"]);
      if (call.command == "bytes") {
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
        if (!bytes) return Reply::failure("json payload");
        return Reply::success(*bytes);
      }
      return std::nullopt;
    });
  }
};

int pages_scenario() {
  Host host;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "index.html");
    s.window.user_agent = "NorvoShellTest/1.0";
    s.init_scripts = {"window.__order = ['a', typeof window.__NORVO_IPC__];",
                      "window.__order.push('b');"};
    s.navigation_hook = [&](const std::string& url) {
      host.navigations.push_back(url);
      return url.find("blocked") == std::string::npos;
    };
    auto w = app.build_window(s);
    if (!w) return norvo::err(w.error());
    auto dup = app.build_window(window("main", "plain.html"));
    check("duplicate label refused", !dup && dup.error().find("main") != std::string::npos,
          dup ? "" : dup.error());
    auto bad = app.build_window(window("other", "plain.html"));
    if (bad) (void)(*bad)->close();
    norvo::shell::WindowSettings broken = window("broken", "");
    broken.window.url = "not a url";
    check("unparsable window URL refused", !app.build_window(broken));
    return {};
  });
  auto code = host.builder.run(test_config());
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  auto seen = [&](const std::string& what) {
    for (const auto& n : host.navigations) {
      if (n.find(what) != std::string::npos) return true;
    }
    return false;
  };
  check("navigation hook saw the page loads", seen("index.html") && seen("second.html"));
  check("navigation hook saw the refused URL", seen("blocked.html"));
  std::string all;
  for (const auto& n : host.navigations) all += n + " ";
  check("navigation hook saw window.open", seen("popup.html"), all);
  check("navigation hook saw target=_blank", seen("popup2.html"), all);
  return 0;
}

int bridge_scenario() {
  Host host;
  host.finishes_needed = 2;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "bridge.html");
    s.window.fullscreen = true;
    if (auto w = app.build_window(s); !w) return norvo::err(w.error());
    auto splash = window("splash", "splash.html");
    splash.window.inner_size = {480, 360};
    splash.window.decorations = false;
    splash.window.always_on_top = true;
    splash.window.center = true;
    if (auto w = app.build_window(splash); !w) return norvo::err(w.error());
    return {};
  });
  // Standard error goes to a file so that the test can read what the shell wrote there.
  char path[] = "/tmp/shell-e2e-stderr-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  auto code = host.builder.run(test_config());
  dup2(saved, 2);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  close(fd);
  std::cerr << text.str();
  const std::string err = text.str();
  std::size_t lines = 0;
  for (std::size_t at = err.find("invocation key"); at != std::string::npos;
       at = err.find("invocation key", at + 1)) {
    ++lines;
  }
  check("wrong key writes one line on standard error", lines == 1, std::to_string(lines));
  check("no key on standard error", !std::regex_search(err, std::regex("[0-9a-f]{32}")));
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  return 0;
}

int fullscreen_scenario() {
  Host host;
  std::promise<void> worker_done;
  auto done = worker_done.get_future();
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto w = app.build_window(window("main", "plain.html"));
    if (!w) return norvo::err(w.error());
    auto handle = *w;
    check("handle found by label",
          app.get_webview_window("main") != nullptr && app.get_webview_window("nope") == nullptr);
    app.spawn([handle, &worker_done] {
      const auto is = [&](bool want) {
        return eventually([&] {
          auto r = handle->is_fullscreen();
          return r && *r == want;
        });
      };
      check("starts windowed", is(false));
      check("set_fullscreen(true) from a worker", handle->set_fullscreen(true).ok() && is(true));
      check("set_fullscreen(false) from a worker", handle->set_fullscreen(false).ok() && is(false));
      // Requests run in order: the last of a quick series decides the state.
      bool queued = true;
      for (int i = 0; i < 10; ++i) queued = queued && handle->set_fullscreen(i % 2 == 0).ok();
      queued = queued && handle->set_fullscreen(true).ok();
      check("a series of requests ends in the last state", queued && is(true));
      std::this_thread::sleep_for(500ms);
      auto r = handle->is_fullscreen();
      check("and stays there", r && *r);
      check("close from a worker", handle->close().ok());
      check("requests to a closed window fail", eventually([&] { return !handle->show().ok(); }));
      worker_done.set_value();
    });
    return {};
  });
  auto code = host.builder.run(test_config());
  check("last window closed ends run with 0", code && *code == 0, code ? "" : code.error());
  check("worker finished", done.wait_for(10s) == std::future_status::ready);
  return 0;
}

int exit_scenario() {
  Host host;
  std::shared_ptr<norvo::shell::WindowHandle> kept;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto w = app.build_window(window("main", "plain.html"));
    if (!w) return norvo::err(w.error());
    kept = *w;
    const auto menu = [](std::vector<std::pair<std::string, std::string>> items) {
      norvo::shell::Submenu sub{"Ver", true, {}};
      for (auto& [id, text] : items) sub.items.push_back({id, text, true, std::nullopt});
      return norvo::shell::Menu{{sub}};
    };
    check("menu with duplicate ids refused", !app.build_menu(menu({{"a", "Uno"}, {"a", "Dos"}})));
    check("menu with an empty text refused", !app.build_menu(menu({{"a", ""}})));
    check("valid menu accepted",
          app.build_menu(menu({{"toggle_fullscreen", "Pantalla completa"}})).ok());
    app.spawn([&app] {
      std::this_thread::sleep_for(300ms);
      app.exit(7);
    });
    return {};
  });
  auto code = host.builder.run(test_config());
  check("exit(7) ends run with 7", code && *code == 7, code ? "" : code.error());
  check("requests after the loop ended fail", kept && !kept->show().ok());
  return 0;
}

/// A loopback HTTP server on an ephemeral port that answers every request with `page`.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string page) : page_(std::move(page)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([fd = fd_, page = page_] {
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(page.size()) + "\r\n\r\n" + page;
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  std::string page_;
  int fd_ = -1;
  int port_ = 0;
};

/// Pages on http: the frontend's own origin is local (granted), another port is refused.
int http_origin_scenario() {
  const std::string page =
      std::string("<!doctype html><html><head>") + norvo::shell_e2e::kHelpers + R"JS(
<script>
(async function () {
  var q = new URLSearchParams(location.search);
  var r = await settle(window.__NORVO_IPC__.invoke('shell:window.is_fullscreen'), 3000);
  if (q.get('expect') === 'granted') {
    await report('built-in granted on the frontend origin', r.state === 'resolved', JSON.stringify(r));
  } else {
    await report('built-in refused on another port', r.state === 'rejected' &&
                 r.value === 'Command shell:window.is_fullscreen not allowed by ACL', JSON.stringify(r));
  }
  r = await settle(window.__NORVO_IPC__.invoke('echo', {port: location.port}), 3000);
  await report('program command on port ' + (q.get('expect')), r.state === 'resolved', JSON.stringify(r));
  if (q.get('next')) location.href = q.get('next'); else await finish();
})();
</script></head><body>http</body></html>)JS";
  LoopbackServer frontend(page);
  LoopbackServer other(page);
  Host host;
  const std::string base = "http://127.0.0.1:" + std::to_string(frontend.port()) + "/";
  const std::string next =
      "http://127.0.0.1:" + std::to_string(other.port()) + "/page.html?expect=refused";
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "");
    s.window.url = base + "page.html?expect=granted&next=" + next;
    if (auto w = app.build_window(s); !w) return norvo::err(w.error());
    return {};
  });
  auto config = test_config();
  config.frontend_location = base;
  auto code = host.builder.run(config);
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  return 0;
}

/// A worker's is_fullscreen waits at most `limit` for a main loop that is busy.
int answer_limit_scenario(std::chrono::milliseconds limit, bool set_limit) {
  Host host;
  if (set_limit) host.builder.answer_limit(limit);
  std::atomic<bool> blocking{false};
  std::promise<void> worker_done;
  auto done = worker_done.get_future();
  host.builder.invoke_handler([&](AppHandle& app, const InvokeCall& call) -> std::optional<Reply> {
    if (call.command != "block") return std::nullopt;
    blocking = true;
    std::this_thread::sleep_for(limit + 1500ms);
    app.exit(0);
    return Reply::success(nullptr);
  });
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto w = app.build_window(window("main", "block.html"));
    if (!w) return norvo::err(w.error());
    app.spawn([handle = *w, &blocking, &worker_done, limit] {
      eventually([&] { return blocking.load(); }, 20s);
      const auto start = std::chrono::steady_clock::now();
      auto r = handle->is_fullscreen();
      const auto waited = std::chrono::steady_clock::now() - start;
      check("busy main loop: is_fullscreen fails after the time limit",
            !r && r.error().find("did not answer in time") != std::string::npos &&
                waited >= limit - 100ms && waited < limit + 1400ms,
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                " ms");
      worker_done.set_value();
    });
    return {};
  });
  auto code = host.builder.run(test_config());
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  check("worker finished", done.wait_for(10s) == std::future_status::ready);
  return 0;
}

// An injected limit keeps the scenario short; the real 5 s default is proven once, as a slow test.
int answer_limit_injected() {
  return answer_limit_scenario(300ms, true);
}
int answer_limit_real() {
  return answer_limit_scenario(5000ms, false);
}

int setup_error_scenario() {
  Host host;
  host.builder.setup([](AppHandle&) -> norvo::Result<void> { return norvo::err("boom"); });
  try {
    (void)host.builder.run(test_config());
    check("setup error is fatal", false);
  } catch (const norvo::FatalError& e) {
    check("setup error is fatal", e.message() == "Failed to setup app: boom",
          e.message().value_or(""));
  }
  return 0;
}

int no_display_scenario() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Host host;
  auto code = host.builder.run(test_config());
  check("no display is an error naming the display",
        !code && code.error().find("display") != std::string::npos, code ? "" : code.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  // A hung web view must not hang the test run.
  std::thread([] {
    std::this_thread::sleep_for(30s);
    std::cout << "FAIL scenario timed out" << std::endl;
    std::_Exit(3);
  }).detach();
  const std::map<std::string, int (*)()> scenarios{{"pages", pages_scenario},
                                                   {"bridge", bridge_scenario},
                                                   {"fullscreen", fullscreen_scenario},
                                                   {"exit", exit_scenario},
                                                   {"setup_error", setup_error_scenario},
                                                   {"answer_limit", answer_limit_injected},
                                                   {"answer_limit_real", answer_limit_real},
                                                   {"http_origin", http_origin_scenario},
                                                   {"no_display", no_display_scenario}};
  const auto it = scenarios.find(scenario);
  if (it == scenarios.end()) {
    std::cerr << "usage: shell_host <scenario>" << std::endl;
    return 2;
  }
  it->second();
  std::lock_guard lock(g_mutex);
  std::cout << g_passed.size() << " passed, " << g_failures.size() << " failed" << std::endl;
  return g_failures.empty() && !g_passed.empty() ? 0 : 1;
}
