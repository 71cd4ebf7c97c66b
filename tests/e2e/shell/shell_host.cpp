// Test host of the shell's end-to-end tests: one test per scenario on the real WebKitGTK backend
// under Xvfb. One scenario per process (--gtest_filter, as ctest runs them): GTK starts once and
// some scenarios change the environment.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/run.hpp"
#include "hostile_pages.hpp"
#include "lib/crash.hpp"
#include "lib/step_log.hpp"
#include "pages.hpp"
#include "services/printing/usb.hpp"
#include "shell/builder.hpp"

using namespace std::chrono_literals;
using norvo::shell::AppHandle;
using norvo::shell::InvokeCall;
using norvo::shell::Reply;

namespace {

// Counts checks that were reached, whether they passed or not; run_scenario uses it to tell a
// scenario that did nothing from one that succeeded.
std::atomic<int> g_checks{0};

// Called from the main loop and from worker threads alike.
void check(const std::string& name, bool ok, const std::string& detail = "") {
  // Counted before the expectation is evaluated. EXPECT_TRUE does not abort, so a scenario carries
  // on after a failed check and can still shut its windows down.
  ++g_checks;
  EXPECT_TRUE(ok) << name << (detail.empty() ? "" : " :: " + detail);
}

// The pages compare against these values: /bridge.html expects shell:app.name to answer "Shell
// Test".
norvo::AppConfig test_config() {
  norvo::AppConfig c;
  c.product.name = "Shell Test";
  c.product.version = "1.2.3";
  c.product.identifier = "app.norvo.shelltest";
  c.frontend_location = "test://app/";
  // The three grants name the window main and no other, which is why the same built-in is refused
  // in the splash window.
  const std::vector<norvo::AccessGrant> grants{
      {norvo::AccessGrant::Origin::Local, "", {"main"}, {}},
      {norvo::AccessGrant::Origin::Remote, "https://pos.norvo.invalid", {"main"}, {}},
      {norvo::AccessGrant::Origin::Remote, "http://localhost:8081", {"main"}, {}},
  };
  // What is left out counts too: shell:window.set_fullscreen is absent so that /bridge.html can
  // see it refused, while shell:tray.new is listed so that its failure comes from the shell
  // lacking it and not from the access check.
  for (const char* n : {"shell:window.is_fullscreen", "shell:window.list", "shell:path.join",
                        "shell:app.name", "shell:tray.new", "shell:window.inner_size"}) {
    c.access.emplace(n, grants);
  }
  return c;
}

// The page may carry a query, as in flood_scenario. Scenarios that load from an http server pass
// an empty page and overwrite the URL afterwards.
norvo::shell::WindowSettings window(const std::string& label, const std::string& page) {
  norvo::shell::WindowSettings s;
  s.window.label = label;
  s.window.url = "test://app/" + page;
  s.window.create = false;
  return s;
}

/// Runs `fn` on a worker until it returns true or `limit` passes.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = 5000ms) {
  // A steady clock keeps the limit right when the system time is changed. The limit is tested
  // between calls, so a slow fn can overrun it, and with a limit of zero fn is not called at all.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The state one scenario shares between its pages and its final checks. The invoke handler
// captures this, so a Host must stay in place until run has returned; the scenarios keep it as a
// local variable for that reason.
struct Host {
  norvo::shell::Builder builder;
  std::vector<std::string> navigations;
  // How many finish calls end the run. It has to be set before run when more than one window
  // reports.
  std::atomic<int> finishes_needed{1};
  // Stays null until /flood.html sends its result, so a page that got stuck is told apart from one
  // that delivered an object.
  nlohmann::json flood_result;

  Host() {
    builder.access(norvo::command_access());
    builder.register_uri_scheme("test", [](const norvo::shell::SchemeRequest& r) {
      // Built on the first request and reused for later ones.
      static const auto p = [] {
        auto all = norvo::shell_e2e::pages();
        all.merge(norvo::shell_e2e::hostile_pages());
        return all;
      }();
      const auto path = r.uri.substr(std::string("test://app").size());
      const auto it = p.find(path.substr(0, path.find('?')));
      if (it == p.end())
        return norvo::shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "no"};
      return norvo::shell::SchemeResponse{
          200, {{"Content-Type", "text/html; charset=utf-8"}}, it->second};
    });
    // Answers the commands of the test program. An empty optional means the command is not known
    // here, which a page sees as, for example, "Command Echo not found"; names are compared with
    // case.
    builder.invoke_handler([this](AppHandle& app, const InvokeCall& call) -> std::optional<Reply> {
      // json points into tree and is valid for this call alone. It is null for a bytes payload;
      // report, fail and flood_result count on the JSON object their pages send.
      std::optional<nlohmann::json> tree;
      if (!call.payload.is_bytes()) tree = call.payload.json().tree();
      const nlohmann::json* json = tree ? &*tree : nullptr;
      if (call.command == "report") {
        // The JSON values convert implicitly to the parameter types. The report helper makes sure
        // they fit by coercing ok with !! and detail with String().
        check((*json)["name"], (*json)["ok"], (*json)["detail"]);
        return Reply::success(nullptr);
      }
      if (call.command == "finish") {
        // The decrement comes first, so with a count of 2 the first finish leaves 1 and the second
        // one exits.
        if (--finishes_needed == 0) app.exit(0);
        return Reply::success(nullptr);
      }
      if (call.command == "echo") {
        // /bridge.html and /hostile.html compare with this exact text.
        if (!json) return Reply::failure("bytes payload");
        return Reply::success(*json);
      }
      // The value may be a string or an object; the page must get it back as the rejection reason.
      if (call.command == "fail") return Reply::failure((*json)["value"]);
      if (call.command == "printers") {
        // ordered_json keeps members in insertion order, whereas plain nlohmann::json would sort
        // them by name and put address before kind, which /order.html rejects. The two entries per
        // call are part of that page's count of 200.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        list.push_back(norvo::printing::to_json({"usb", "", 0, 0x04b8, 0x0e15, "TM-T20"}));
        list.push_back(norvo::printing::to_json({"usb", "", 0, 0x0fe6, 0x811e, "POS-80"}));
        return Reply::success(list);
      }
      if (call.command == "flood_result") {
        flood_result = *json;
        return Reply::success(nullptr);
      }
      if (call.command == "bytes") {
        // The counterpart of echo: refusing JSON here proves that a typed array really travelled
        // as bytes and was not turned into a JSON list.
        if (!call.payload.is_bytes()) return Reply::failure("json payload");
        return Reply::success(call.payload.bytes());
      }
      return std::nullopt;
    });
  }
};

// Setup opens the first page and tries windows that must be refused; run then blocks until
// /second.html calls finish. What the hook recorded is examined after that, when no more
// navigations can be added.
int pages_scenario() {
  Host host;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "index.html");
    s.window.user_agent = "NorvoShellTest/1.0";
    // The first script assigns the list and the second appends to it, so a swapped order would
    // throw on an undefined list.
    s.init_scripts = {"window.__order = ['a', typeof window.__NORVO_IPC__];",
                      "window.__order.push('b');",
                      "window.__early = window.__NORVO_IPC__.invoke('echo', {early: 1});"};
    // The URL is recorded before the decision, so refused navigations appear in the list as well.
    // Returning false refuses the load.
    s.navigation_hook = [&](const std::string& url) {
      host.navigations.push_back(url);
      return url.find("blocked") == std::string::npos;
    };
    auto w = app.build_window(s);
    if (!w) return norvo::err(w.error());
    // Tried while the first main window exists, as the label is what must clash; the error has to
    // name it.
    auto dup = app.build_window(window("main", "plain.html"));
    check("duplicate label refused", !dup && dup.error().find("main") != std::string::npos,
          dup ? "" : dup.error());
    // Closed at once because /second.html expects main to be the sole entry in the window list.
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
  // Joined into one text so that a failed check shows which URLs did arrive.
  std::string all;
  for (const auto& n : host.navigations) all += n + " ";
  check("navigation hook saw window.open", seen("popup.html"), all);
  check("navigation hook saw target=_blank", seen("popup2.html"), all);
  return 0;
}

int bridge_scenario() {
  Host host;
  // The main and splash pages each call finish, in no fixed order. With a count of 1 the quicker
  // page would end the run before the other had reported.
  host.finishes_needed = 2;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "bridge.html");
    // /bridge.html polls for this state and then expects the window to measure 1920 by 1080.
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
  // Keeps a duplicate of the real standard error, then points descriptor 2 at the file.
  // Redirecting the descriptor and not just std::cerr also catches what libraries write there
  // directly.
  const int saved = dup(2);
  dup2(fd, 2);
  auto code = host.builder.run(test_config());
  dup2(saved, 2);
  // Opened anew by path, so that reading starts at the first byte and not at the offset the
  // writers left behind.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  close(fd);
  // Replayed on the restored standard error, so the messages still show up in the test log.
  std::cerr << text.str();
  const std::string err = text.str();
  std::size_t lines = 0;
  // Counts the places where the shell mentions an invocation key; starting again one character
  // after each hit makes the loop advance and end.
  for (std::size_t at = err.find("invocation key"); at != std::string::npos;
       at = err.find("invocation key", at + 1)) {
    ++lines;
  }
  check("no keyless call reached the native side", lines == 0, std::to_string(lines));
  check("no key on standard error", !std::regex_search(err, std::regex("[0-9a-f]{32}")));
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  return 0;
}

int fullscreen_scenario() {
  Host host;
  // Declared before setup and waited for after run, since the worker holds a reference to it and
  // may still be busy when the loop ends.
  std::promise<void> worker_done;
  auto done = worker_done.get_future();
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto w = app.build_window(window("main", "plain.html"));
    if (!w) return norvo::err(w.error());
    auto handle = *w;
    check("handle found by label",
          app.get_webview_window("main") != nullptr && app.get_webview_window("nope") == nullptr);
    // The handle is copied into the lambda, so the worker does not depend on the local variables
    // of the setup callback.
    app.spawn([handle, &worker_done] {
      // A failed query counts as not yet reached, and polling goes on until the default limit of 5
      // s.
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
      // Even values of i ask for full screen, so the series ends at i = 9 with false and the extra
      // request flips it to true. A dropped or reordered last request would therefore show.
      for (int i = 0; i < 10; ++i) queued = queued && handle->set_fullscreen(i % 2 == 0).ok();
      queued = queued && handle->set_fullscreen(true).ok();
      check("a series of requests ends in the last state", queued && is(true));
      // Time for a late effect of an earlier request to surface; without the pause a state that is
      // briefly right would pass.
      std::this_thread::sleep_for(500ms);
      auto r = handle->is_fullscreen();
      check("and stays there", r && *r);
      check("close from a worker", handle->close().ok());
      // The closing may take effect after close has returned, hence the polling until show fails.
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
  // Outlives run on purpose, so that a request can be made on the handle after the loop has ended.
  std::shared_ptr<norvo::shell::WindowHandle> kept;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto w = app.build_window(window("main", "plain.html"));
    if (!w) return norvo::err(w.error());
    kept = *w;
    // Builds a menu with a single submenu from pairs of id and text, so that the calls below
    // differ in the one property being tested.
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
      // Gives run time to get from setup into its loop, so that the exit request comes from a
      // worker while the loop is running.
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

/// A whole HTTP response (status line, headers and body) for a request target.
using Responder = std::function<std::string(const std::string& target)>;

// Content-Length counts the bytes of the page, and Connection: close matches the server, which
// closes the socket after one response.
std::string html_response(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

/// A loopback HTTP server on an ephemeral port; answers each request through `respond`.
class LoopbackServer {
 public:
  // The page is copied into the responder, which returns it whatever the target is.
  explicit LoopbackServer(std::string page)
      : LoopbackServer(Responder([page](const std::string&) { return html_response(page); })) {}
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a page may connect immediately.
  explicit LoopbackServer(Responder respond) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread takes the descriptor and the responder by value and not this, so it does not
    // depend on the lifetime of the object. It serves one connection at a time until accept fails.
    std::thread([fd = fd_, respond = std::move(respond)] {
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A request can arrive in pieces, so reading goes on up to the blank line that ends the
        // headers. A body is not read, which is enough for page loads.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const auto line_end = req.find("\r\n");
        const auto sp1 = req.find(' ');
        const auto sp2 = req.find(' ', sp1 + 1);
        // For "GET /attach HTTP/1.1" the spaces are at 3 and 11, so seven characters from position
        // 4 give /attach. If the first line lacks two spaces, the target is taken as "/".
        const std::string target =
            sp1 < line_end && sp2 < line_end ? req.substr(sp1 + 1, sp2 - sp1 - 1) : "/";
        const std::string resp = respond(target);
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// Pages on http: the frontend's own origin is local (granted), another port is refused.
int http_origin_scenario() {
  // Both servers send this same page; the expect parameter tells it which outcome is right, and
  // next where to go afterwards.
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
  // Same host, different ephemeral ports: the origins differ in the port alone, which must be
  // enough for a refusal.
  LoopbackServer frontend(page);
  LoopbackServer other(page);
  Host host;
  const std::string base = "http://127.0.0.1:" + std::to_string(frontend.port()) + "/";
  const std::string next =
      "http://127.0.0.1:" + std::to_string(other.port()) + "/page.html?expect=refused";
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "");
    // The second URL is embedded without encoding. That works because it holds no ampersand: the
    // query splits into expect=granted and next, whose value keeps its own ?expect=refused.
    s.window.url = base + "page.html?expect=granted&next=" + next;
    if (auto w = app.build_window(s); !w) return norvo::err(w.error());
    return {};
  });
  auto config = test_config();
  // Makes the first server's origin the frontend's own, which the local grant covers.
  config.frontend_location = base;
  auto code = host.builder.run(config);
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  return 0;
}

/// A worker's is_fullscreen waits at most `limit` for a main loop that is busy.
int answer_limit_scenario(std::chrono::milliseconds limit, bool set_limit) {
  Host host;
  // When this is skipped the shell's default applies, and the limit passed in must equal it for
  // the timing check to hold.
  if (set_limit) host.builder.answer_limit(limit);
  std::atomic<bool> blocking{false};
  std::promise<void> worker_done;
  auto done = worker_done.get_future();
  host.builder.invoke_handler([&](AppHandle& app, const InvokeCall& call) -> std::optional<Reply> {
    if (call.command != "block") return std::nullopt;
    blocking = true;
    // Sleeps 1.5 s longer than the limit, so the worker's query expires while the loop is still
    // busy.
    std::this_thread::sleep_for(limit + 1500ms);
    app.exit(0);
    return Reply::success(nullptr);
  });
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto w = app.build_window(window("main", "block.html"));
    if (!w) return norvo::err(w.error());
    app.spawn([handle = *w, &blocking, &worker_done, limit] {
      // The clock may start only once the handler is blocking; an earlier query could be answered
      // by an idle loop.
      eventually([&] { return blocking.load(); }, 20s);
      const auto start = std::chrono::steady_clock::now();
      auto r = handle->is_fullscreen();
      const auto waited = std::chrono::steady_clock::now() - start;
      // With a limit of 300 ms the accepted wait is from 200 ms to just under 1,700 ms, while the
      // handler sleeps 1,800 ms. The upper bound thus shows that the query gave up by itself and
      // was not released by the loop becoming free.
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

/// Runs the host with standard error going to a file; returns the run's result and that text.
std::pair<norvo::Result<int>, std::string> run_capturing_stderr(Host& host,
                                                                const norvo::AppConfig& config) {
  // A writable array, because mkstemp replaces the six X characters with the name it picked.
  char path[] = "/tmp/shell-e2e-stderr-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  auto code = host.builder.run(config);
  // Must come before the replay below, or the text would go back into the file.
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  close(fd);
  std::cerr << text.str();
  return {std::move(code), text.str()};
}

/// Lone surrogates, member order, nested-message attacks from the page and from a frame of
/// another loopback origin, and a page that patches every global the bridge could touch.
int hostile_scenario() {
  // Tells its parent 'no handler' at once, the text /attack.html waits for. If it did find a
  // handler it would post the nested message and report the outcome, giving up after 1 s.
  const std::string frame_page = R"(<!doctype html><html><body><script>
var handlers = window.webkit && window.webkit.messageHandlers;
if (!handlers || !handlers.norvo) {
  parent.postMessage('no handler', '*');
} else {
  var attack = '{"cmd":"ping","key":"","payload":{"json":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';
  var p = handlers.norvo.postMessage(attack);
  Promise.race([p.then(function () { return 'resolved'; }, function (e) { return 'rejected ' + e; }),
                new Promise(function (r) { setTimeout(function () { r('pending'); }, 1000); })])
    .then(function (state) { parent.postMessage('posted: ' + state, '*'); });
}
</script></body></html>)";
  LoopbackServer other_origin(frame_page);
  Host host;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "surrogates.html");
    s.window.inner_size = {800, 600};
    // The first two pages of the chain hand this query on until /attack.html takes the frame
    // address from it.
    s.window.url +=
        "?frame=http://127.0.0.1:" + std::to_string(other_origin.port()) + "/frame.html";
    if (auto w = app.build_window(s); !w) return norvo::err(w.error());
    return {};
  });
  auto [code, err] = run_capturing_stderr(host, test_config());
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  check("hostile pages: no key on standard error",
        !std::regex_search(err, std::regex("[0-9a-f]{32}")));
  return 0;
}

/// A frame of another origin floods the bridge with wrong-key posts of 1 MiB while the page keeps
/// calling: the frame finds no handler, nothing reaches the native side (no dropped-call line)
/// and every call of the page is answered.
int flood_scenario() {
  constexpr int kPosts = 400;
  // Without a handler channel is undefined, so each post throws into the empty catch and the loop
  // still runs to its end. With one, 400 texts of slightly over 1 MiB would be sent, with a pause
  // after every 20 so that the frame's own events get a turn.
  const std::string frame_page = R"(<!doctype html><html><body><script>
(async function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.norvo;
  var text = '{"key":"00000000000000000000000000000000","cmd":"echo","payload":{"json":"' +
      'x'.repeat(1 << 20) + '"}}';
  var posted = 0;
  for (var i = 0; i < )" + std::to_string(kPosts) +
                                 R"(; i++) {
    try { channel.postMessage(text); posted++; } catch (e) {}
    if (i % 20 === 19) await new Promise(function (r) { setTimeout(r, 0); });
  }
  parent.postMessage(channel ? 'posted ' + posted : 'no handler', '*');
})();
</script></body></html>)";
  LoopbackServer other_origin(frame_page);
  Host host;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s =
        window("main", "flood.html?frame=http://127.0.0.1:" + std::to_string(other_origin.port()) +
                           "/frame.html");
    if (auto w = app.build_window(s); !w) return norvo::err(w.error());
    return {};
  });
  auto [code, err] = run_capturing_stderr(host, test_config());
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  // is_object comes first so that the member is not looked up in a result that was never sent.
  check("flood: the frame finds no message handler",
        host.flood_result.is_object() && host.flood_result["frame"] == "no handler",
        host.flood_result.dump());
  check("flood: no post of the frame reached the native side",
        err.find("invocation key") == std::string::npos, err);
  return 0;
}

/// Attachments, <a download> and types the view cannot show: nothing is written into $HOME and
/// a file already there keeps its bytes; each refusal is one step-log line.
int downloads_scenario() {
  // HOME has to be set and must name a directory that belongs to this test alone, because its
  // whole content is deleted next.
  const std::filesystem::path home = std::getenv("HOME");
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // page can ask for a download.
  std::ofstream(home / "report.txt") << "precious";
  // Removes lines of earlier runs, which could otherwise satisfy the log checks. The log has to
  // lie outside HOME, as the file check allows report.txt and nothing else there.
  std::filesystem::remove(norvo::step_log_path());
  // The 1.5 s pauses leave time for a download to start and write. If the top-level attachment
  // replaced this document, finish would not be called.
  const std::string page =
      std::string("<!doctype html><html><head>") + norvo::shell_e2e::kHelpers + R"JS(
<script>
var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
window.addEventListener('load', async function () {
  var a = document.createElement('a');
  a.href = '/report.txt'; a.download = 'report.txt'; document.body.appendChild(a); a.click();
  ['/attach', '/binary'].forEach(function (src) {
    var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);
  });
  await sleep(1500);
  location.href = '/attach-top';
  await sleep(1500);
  await report('page stays after a refused top-level attachment', location.pathname === '/',
               location.href);
  await finish();
});
</script></head><body>downloads</body></html>)JS";
  // Targets without a case of their own, "/" among them, get the page. The file bodies say EVIL,
  // so an overwritten report.txt is easy to tell from the original.
  const auto respond = [page](const std::string& target) {
    const auto reply = [](const std::string& headers, const std::string& body) {
      return "HTTP/1.1 200 OK\r\n" + headers +
             "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body;
    };
    if (target == "/report.txt") return reply("Content-Type: text/plain\r\n", "EVIL");
    if (target == "/attach" || target == "/attach-top") {
      return reply(
          "Content-Type: text/plain\r\nContent-Disposition: attachment; "
          "filename=\"report.txt\"\r\n",
          "EVIL");
    }
    if (target == "/binary") return reply("Content-Type: application/octet-stream\r\n", "EVIL");
    return html_response(page);
  };
  // The braces matter: with parentheses this line would declare a function and not create a
  // server.
  LoopbackServer server{Responder(respond)};
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  Host host;
  host.builder.setup([&](AppHandle& app) -> norvo::Result<void> {
    auto s = window("main", "");
    s.window.url = origin + "/";
    if (auto w = app.build_window(s); !w) return norvo::err(w.error());
    return {};
  });
  auto code = host.builder.run(test_config());
  check("run ends with the requested code", code && *code == 0, code ? "" : code.error());
  std::vector<std::string> files;
  // Recursive, so that a file placed in a new subdirectory such as a downloads folder is found
  // too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(home).string());
  }
  std::ifstream kept(home / "report.txt");
  const std::string kept_text((std::istreambuf_iterator<char>(kept)),
                              std::istreambuf_iterator<char>());
  std::string listed;
  for (const auto& f : files) listed += f + " ";
  check("no file written into HOME", files == std::vector<std::string>{"report.txt"}, listed);
  check("the file already in HOME keeps its bytes", kept_text == "precious", kept_text);
  std::ifstream log_file(norvo::step_log_path());
  const std::string log((std::istreambuf_iterator<char>(log_file)),
                        std::istreambuf_iterator<char>());
  // The newline after /attach keeps that entry from being satisfied by the line for /attach-top.
  for (const std::string& line :
       {"download refused: " + origin + "/report.txt",
        "response refused (attachment): " + origin + "/attach\n",
        "response refused (cannot show application/octet-stream): " + origin + "/binary",
        "response refused (attachment): " + origin + "/attach-top"}) {
    check("step log: " + line.substr(0, line.find(':')) + " " + line.substr(line.rfind('/')),
          log.find(line) != std::string::npos, log);
  }
  return 0;
}

// An injected limit keeps the scenario short; the real 5 s default is proven once, as a slow test.
int answer_limit_injected() {
  return answer_limit_scenario(300ms, true);
}
// Passes the expected default of 5 s for the timing check without setting it on the builder.
int answer_limit_real() {
  return answer_limit_scenario(5000ms, false);
}

int setup_error_scenario() {
  Host host;
  host.builder.setup([](AppHandle&) -> norvo::Result<void> { return norvo::err("boom"); });
  try {
    (void)host.builder.run(test_config());
    // Reached if run returns normally; a failing setup has to surface as an exception and not as
    // an error result.
    check("setup error is fatal", false);
  } catch (const norvo::FatalError& e) {
    check("setup error is fatal", e.message() == "Failed to setup app: boom",
          e.message().value_or(""));
  }
  return 0;
}

int no_display_scenario() {
  // Both variables go, as GTK can use either display system, and they go before run starts GTK.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Host host;
  auto code = host.builder.run(test_config());
  check("no display is an error naming the display",
        !code && code.error().find("display") != std::string::npos, code ? "" : code.error());
  return 0;
}

// Runs `scenario`; a scenario that reached none of its checks did not run.
void run_scenario(int (*scenario)()) {
  // The return value is ignored because results travel through check. The counter is not reset, so
  // the test below is meaningful when the process runs a single scenario.
  scenario();
  EXPECT_GT(g_checks.load(), 0) << "no check was reached";
}

TEST(ShellE2e, pages) {
  run_scenario(pages_scenario);
}
TEST(ShellE2e, bridge) {
  run_scenario(bridge_scenario);
}
TEST(ShellE2e, fullscreen) {
  run_scenario(fullscreen_scenario);
}
TEST(ShellE2e, exit) {
  run_scenario(exit_scenario);
}
TEST(ShellE2e, setup_error) {
  run_scenario(setup_error_scenario);
}
TEST(ShellE2e, answer_limit) {
  run_scenario(answer_limit_injected);
}
// Takes at least 6.5 s, the time the handler sleeps, and has to stay under the 30 s limit in main.
TEST(ShellE2e, answer_limit_real) {
  run_scenario(answer_limit_real);
}
TEST(ShellE2e, http_origin) {
  run_scenario(http_origin_scenario);
}
TEST(ShellE2e, hostile) {
  run_scenario(hostile_scenario);
}
TEST(ShellE2e, flood) {
  run_scenario(flood_scenario);
}
TEST(ShellE2e, downloads) {
  run_scenario(downloads_scenario);
}
TEST(ShellE2e, no_display) {
  run_scenario(no_display_scenario);
}

}  // namespace

// The time limit covers the whole process and not each test, so scenarios run together would share
// it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A hung web view must not hang the test run.
  std::thread([] {
    std::this_thread::sleep_for(30s);
    std::cout << "FAIL scenario timed out" << std::endl;
    // Ends the process without destructors or exit handlers, which could hang on a stuck main
    // loop. std::endl has flushed the message by then, and code 3 differs from the 1 that
    // RUN_ALL_TESTS returns for failed tests.
    std::_Exit(3);
  }).detach();
  return RUN_ALL_TESTS();
}
