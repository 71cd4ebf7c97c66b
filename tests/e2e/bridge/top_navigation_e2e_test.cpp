// Who may move the main window, in the development client: a frame of another origin tries to
// take the window in ways that hide it from the Referer (a redirect that drops it, a slow page
// behind a flood of frames, a second navigation to the same URL from a frame of its own); the POS
// page's own navigations go on even when its origin sends no Referer; and a call is judged by the
// document that made it, not by the one a pending navigation would bring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "case_name.hpp"
#include "client.hpp"
#include "loopback_http.hpp"
#include "x_input.hpp"

namespace norvo::bridge::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvo::test::Client;
using norvo::test::Connection;
using norvo::test::HttpServer;
using norvo::test::LoopbackServer;
using norvo::test::report;

const std::string kPos = "http://localhost:" + std::to_string(NORVO_DEV_PORT);

// Replaces @OTHER@ with the other server's origin and @POS@ with the POS origin.
std::string with_origins(std::string text, std::uint16_t port) {
  const std::pair<std::string, std::string> marks[] = {
      {"@OTHER@", "http://localhost:" + std::to_string(port)}, {"@POS@", kPos}};
  for (const auto& [mark, value] : marks) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), value);
  }
  return text;
}

std::string html(const std::string& script, const std::string& head = "") {
  return "<!DOCTYPE html><html><head>" + head + "</head><body><script>" + script +
         "</script></body></html>";
}

const char* const kReport = R"(
const report = (name, value) =>
    fetch('@POS@/report?' + name + '=' + encodeURIComponent(JSON.stringify(value)),
          { mode: 'no-cors' });
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const bridge = async () => {
  for (let i = 0; i < 200 && !window.__NORVO_IPC__; i++) await sleep(50);
  return window.__NORVO_IPC__;
};
const call = (cmd) => bridge().then((b) => b.invoke(cmd)).then(
    (v) => ({ ok: v }), (e) => ({ err: String(e) }));
)";

// What the taker's page would do were it shown in the window: say so, with the bridge's answer.
const char* const kTakenPage = R"(
(async () => {
  if (window !== top) return;
  await report('taken', { href: location.href, ping: await call('ping') });
})();
)";

// A page served `delay` late, with `headers`.
std::function<void(Connection&)> served(std::string body, std::chrono::milliseconds delay = 0ms,
                                        std::string headers = "") {
  return [body = std::move(body), delay, headers = std::move(headers)](Connection& c) {
    if (delay > 0ms) c.stall(delay);
    c.send(HttpServer::response(200, body,
                                "Content-Type: text/html; charset=utf-8\r\n"
                                "Cache-Control: no-store\r\n" +
                                    headers));
  };
}

// The POS origin's server and another: another localhost port, an origin the navigation
// allow-list admits.
class TwoOrigins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    ASSERT_TRUE(pos.ok()) << "port " << NORVO_DEV_PORT << " is taken";
    other = norvo::test::loopback_server_between(NORVO_DEV_PORT + 61, NORVO_DEV_PORT + 110, port);
    ASSERT_TRUE(other) << "no free port for the other server";
  }
  // `text` with both origins in place of @POS@ and @OTHER@.
  std::string origins(std::string text) const { return with_origins(std::move(text), port); }

  LoopbackServer pos{static_cast<std::uint16_t>(NORVO_DEV_PORT)};
  std::uint16_t port = 0;
  std::unique_ptr<LoopbackServer> other;
};

std::filesystem::path work_dir(const std::string& name) {
  auto work = std::filesystem::temp_directory_path() /
              ("norvo-top-navigation-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  return work;
}

std::string requests_text(const LoopbackServer& server) {
  std::string seen;
  for (const auto& r : server.requests()) seen += r.target + "\n";
  return seen;
}

// One way a frame of another origin tries to take the window without a click.
struct TakeoverCase {
  const char* name;
  const char* frame_script;  // the frame's page, at @OTHER@/taker
  const char* frame_head;
  int wait_ms;              // how long the POS page waits before it says where it is
  const char* refused_url;  // the refusal line's URL part
  std::function<void(LoopbackServer&, std::uint16_t)> routes;  // the other server's own routes
};

// Named by its case in test listings.
void PrintTo(const TakeoverCase& c, std::ostream* out) {
  *out << c.name;
}

class FrameTakeover : public TwoOrigins, public ::testing::WithParamInterface<TakeoverCase> {};

// The POS page opens the taker's frame, waits, and reports where it is and that the bridge answers.
const char* const kPosPage = R"(
(async () => {
  await bridge();
  const frame = document.createElement('iframe');
  frame.src = '@OTHER@/taker';
  document.body.appendChild(frame);
  await sleep(@WAIT@);
  await report('stayed', { href: location.href, ping: await call('ping') });
})().catch((e) => report('failed', String(e)));
)";

TEST_P(FrameTakeover, IsRefusedAndThePageStays) {
  const TakeoverCase& c = GetParam();
  std::string page = std::string(kReport) + kPosPage;
  page.replace(page.find("@WAIT@"), 6, std::to_string(c.wait_ms));
  pos.page("/", origins(html(page)));
  other->page("/taker", origins(html(std::string(kReport) + c.frame_script, c.frame_head)));
  other->page("/taken", origins(html(std::string(kReport) + kTakenPage)));
  c.routes(*other, port);

  const auto work = work_dir(c.name);
  {
    Client client(NORVO_CLIENT_BINARY, work);
    const bool done =
        pos.wait_for([](const auto& r) { return report(r, "stayed") || report(r, "taken"); }, 90s);
    ASSERT_TRUE(done) << requests_text(pos) << client.step_log();
    const auto requests = pos.requests();
    EXPECT_FALSE(report(requests, "taken"))
        << "the frame's page was shown in the window: " << report(requests, "taken")->dump();
    const auto stayed = report(requests, "stayed");
    ASSERT_TRUE(stayed) << client.step_log();
    EXPECT_EQ((*stayed)["href"], kPos + "/");
    EXPECT_EQ((*stayed)["ping"], json({{"ok", "pong"}}));
    const std::string refusal = with_origins(c.refused_url, port);
    bool refused = false;
    for (const auto& line : client.step_lines()) {
      if (line.rfind("on_navigation refused (top navigation ", 0) != 0) continue;
      refused = refused || line.ends_with(" without a user gesture) -> " + refusal);
    }
    EXPECT_TRUE(refused) << "no refusal of " << refusal << "\n" << client.step_log();
    EXPECT_TRUE(client.running());
  }
  std::filesystem::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FrameTakeover,
    ::testing::Values(
        // The first request names the frame; the redirect's answer drops the Referer for the rest.
        TakeoverCase{"redirect_without_referrer", "top.location = '@OTHER@/redirect';", "", 4000,
                     "@OTHER@/redirect (redirected to @OTHER@/taken)",
                     [](LoopbackServer& other, std::uint16_t port) {
                       other.respond("/redirect", [port](Connection& c) {
                         c.send(
                             HttpServer::response(302, "",
                                                  with_origins("Location: @OTHER@/taken\r\n"
                                                               "Referrer-Policy: no-referrer\r\n",
                                                               port)));
                       });
                     }},
        // A slow page, and sixty frames whose navigations come while it loads.
        TakeoverCase{"slow_page_behind_sixty_frames",
                     R"(top.location = '@OTHER@/slow';
setTimeout(() => {
  for (let i = 0; i < 60; i++) {
    const f = document.createElement('iframe');
    f.src = '@OTHER@/child?' + i;
    document.body.appendChild(f);
  }
}, 300);)",
                     "", 7000, "@OTHER@/slow",
                     [](LoopbackServer& other, std::uint16_t port) {
                       other.page("/child", "<!DOCTYPE html><p>child</p>");
                       other.respond(
                           "/slow",
                           served(with_origins(html(std::string(kReport) + kTakenPage), port),
                                  4000ms));
                     }},
        // While the window's slow page loads, a child frame reaches the same URL through a
        // redirect that drops the Referer: a second navigation to that URL, without a starter.
        TakeoverCase{
            "same_url_reached_by_a_child_frame",
            R"(top.location = '@OTHER@/taken';
setTimeout(() => {
  const f = document.createElement('iframe');
  f.src = '@OTHER@/bounce';
  document.body.appendChild(f);
}, 200);)",
            "", 5000, "@OTHER@/taken",
            [](LoopbackServer& other, std::uint16_t port) {
              other.respond(
                  "/taken",
                  served(with_origins(html(std::string(kReport) + kTakenPage), port), 1500ms));
              other.respond("/bounce", [port](Connection& c) {
                c.send(HttpServer::response(302, "",
                                            with_origins("Location: @OTHER@/taken\r\n"
                                                         "Referrer-Policy: no-referrer\r\n",
                                                         port)));
              });
            }}),
    norvo::test::NameFrom<&TakeoverCase::name>{});

// The POS origin sends no Referer. Its page goes to another allowed address without a click; that
// page comes back through a redirect of the POS origin; the POS page then follows a same-origin
// redirect to yet another address.
TEST_F(TwoOrigins, PageNavigationGoesOnWithoutAReferrerAndThroughRedirects) {
  const std::string no_referrer = "Referrer-Policy: no-referrer\r\n";
  pos.respond("/", served(origins(html(std::string(kReport) + R"(
(async () => {
  await report('home', await call('ping'));
  location.href = '@OTHER@/elsewhere';
})();)")),
                          0ms, no_referrer));
  other->respond("/elsewhere", served(origins(html(std::string(kReport) + R"(
(async () => {
  await report('elsewhere', await call('ping'));
  location.href = '@POS@/back';
})();)")),
                                      0ms, no_referrer));
  pos.respond("/back", [](Connection& c) {
    c.send(HttpServer::response(302, "", "Location: /again\r\nReferrer-Policy: no-referrer\r\n"));
  });
  pos.respond("/again", served(origins(html(std::string(kReport) + R"(
(async () => {
  await report('again', await call('ping'));
  location.href = '/onward';
})();)")),
                               0ms, no_referrer));
  pos.respond("/onward", [headers = origins("Location: @OTHER@/last\r\n" + no_referrer)](
                             Connection& c) { c.send(HttpServer::response(302, "", headers)); });
  other->respond("/last",
                 served(origins(html(std::string(kReport) + "(async () => { await report('last', "
                                                            "await call('ping')); })();")),
                        0ms, no_referrer));

  const auto work = work_dir("own");
  {
    Client client(NORVO_CLIENT_BINARY, work);
    const bool done =
        pos.wait_for([](const auto& r) { return report(r, "last").has_value(); }, 90s);
    EXPECT_TRUE(done) << requests_text(pos) << client.step_log();
    const auto requests = pos.requests();
    for (const char* name : {"home", "elsewhere", "again", "last"}) {
      const auto said = report(requests, name);
      ASSERT_TRUE(said) << name << "\n" << requests_text(pos) << client.step_log();
      EXPECT_EQ(*said, json({{"ok", "pong"}})) << name;
    }
    for (const auto& line : client.step_lines()) {
      EXPECT_EQ(line.find("on_navigation refused"), std::string::npos) << line;
    }
  }
  std::filesystem::remove_all(work);
}

// A click in a frame of another origin on a link to the top frame moves the window, as in a
// browser.
TEST_F(TwoOrigins, FrameNavigationMovesTheWindowAfterAClick) {
  pos.page("/", origins(html(std::string(kReport) + "report('home', 1);",
                             "<style>iframe{position:fixed;inset:0;width:100vw;height:100vh;"
                             "border:0}</style><iframe src='@OTHER@/clicker'></iframe>")));
  // The whole frame is the link, without a Referer: the click alone is the proof.
  other->page("/clicker",
              with_origins("<!DOCTYPE html><html><head><meta name='referrer' content='no-referrer'>"
                           "<style>a{position:fixed;inset:0;display:block}</style></head><body>"
                           "<a href='@OTHER@/clicked' target='_top'>x</a></body></html>",
                           port));
  other->page("/clicked",
              origins(html(std::string(kReport) + "(async () => { await report('clicked', "
                                                  "await call('ping')); })();")));

  const auto work = work_dir("click");
  {
    Client client(NORVO_CLIENT_BINARY, work);
    ASSERT_TRUE(test::wait_until([&] { return client.logged("splash-closer: done"); }, 30s))
        << client.output();
    ASSERT_TRUE(pos.wait_for([](const auto& r) { return report(r, "home").has_value(); }, 20s));
    std::this_thread::sleep_for(1500ms);  // the window manager maps the window
    test::XInput input;
    ASSERT_TRUE(input.ok());
    input.click_left_edge();
    const bool clicked =
        pos.wait_for([](const auto& r) { return report(r, "clicked").has_value(); }, 20s);
    EXPECT_TRUE(clicked) << requests_text(pos) << client.step_log();
    if (clicked) {
      EXPECT_EQ(*report(pos.requests(), "clicked"), json({{"ok", "pong"}}));
    }
  }
  std::filesystem::remove_all(work);
}

// A page of another origin (no built-in granted) starts a slow navigation to the POS origin and
// calls a built-in while it is pending: the call is the other page's and is refused. The POS
// page, once it has come, is granted it.
TEST_F(TwoOrigins, CallerIsTheCommittedDocumentWhileANavigationIsPending) {
  pos.page("/", with_origins(
                    html(std::string(kReport) + "(async () => { await bridge(); location.href = "
                                                "'@OTHER@/caller'; })();"),
                    port));
  other->page("/caller", origins(html(std::string(kReport) + R"(
(async () => {
  const before = await call('shell:app.name');
  location.href = '@OTHER@/to-pos';
  await sleep(500);
  const pending = await call('shell:app.name');
  // A beacon: loads a document starts while it is being left may be cancelled.
  navigator.sendBeacon('@POS@/report?caller=' +
      encodeURIComponent(JSON.stringify({ before, pending })));
})();)")));
  // The pending navigation is redirected to the POS origin: the view's URI moves there then.
  other->respond("/to-pos", [](Connection& c) {
    c.send(HttpServer::response(302, "", "Location: " + kPos + "/slow\r\n"));
  });
  pos.respond("/slow",
              served(origins(html(std::string(kReport) + "(async () => { await report('arrived', "
                                                         "await call('shell:app.name')); })();")),
                     3000ms));

  const auto work = work_dir("caller");
  {
    Client client(NORVO_CLIENT_BINARY, work);
    const bool done =
        pos.wait_for([](const auto& r) { return report(r, "arrived").has_value(); }, 90s);
    EXPECT_TRUE(done) << requests_text(pos) << client.step_log();
    const auto requests = pos.requests();
    const auto caller = report(requests, "caller");
    ASSERT_TRUE(caller) << requests_text(pos) << requests_text(*other) << client.step_log();
    const json refused = {{"err", "Command shell:app.name not allowed by ACL"}};
    EXPECT_EQ((*caller)["before"], refused);
    EXPECT_EQ((*caller)["pending"], refused);
    const auto arrived = report(requests, "arrived");
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->contains("ok")) << arrived->dump();
  }
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace norvo::bridge::e2e
