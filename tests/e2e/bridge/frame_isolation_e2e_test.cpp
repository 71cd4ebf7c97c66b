// Frames against the page bridge in the development client: a frame of another origin floods
// the bridge's message handler with wrong-key posts, then sets `top.location` to its own page.
// The frame finds no handler, nothing reaches the client, the page's calls are answered, and the
// window stays on the POS page, while the page and a frame of its own origin navigate as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "loopback_http.hpp"

namespace norvo::bridge::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvo::test::Client;
using norvo::test::LoopbackServer;
using norvo::test::read_file;
using norvo::test::report;

// The frame's server: another localhost port, an origin the navigation allow-list admits.
std::unique_ptr<LoopbackServer> frame_server(std::uint16_t& port) {
  // `port` is an out-parameter: the tests build their URLs from it, so they use it only after this
  // call has returned a server. The range, +11 to +60 from the POS port, does not overlap the +61
  // to +110 used by the top navigation tests.
  return norvo::test::loopback_server_between(NORVO_DEV_PORT + 11, NORVO_DEV_PORT + 60, port);
}

std::string with_port(std::string page, std::uint16_t port) {
  // The 7 below is the length of `@FRAME@`. Each search starts again from the beginning, which
  // ends because the inserted address does not contain the mark.
  for (auto at = page.find("@FRAME@"); at != std::string::npos; at = page.find("@FRAME@"))
    page.replace(at, 7, "http://localhost:" + std::to_string(port));
  return page;
}

// Goes ahead of each page script, since these `const` functions cannot be used before their
// declaration has run. The value travels as JSON in the query of a request to the page's own
// server, where the test finds it by name among the recorded requests. The path is relative, so
// only a page served by the POS server reports there.
const char* const kReport = R"(
const report = (name, value) =>
    fetch('/report?' + name + '=' + encodeURIComponent(JSON.stringify(value)));
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
)";

// The POS page pings while the frame of another origin posts 1 MiB wrong-key messages.
const char* const kFloodPage = R"(
(async () => {
  for (let i = 0; i < 200 && !window.__NORVO_IPC__; i++) await sleep(50);
  let frameSaid = null;
  window.addEventListener('message', (e) => { frameSaid = String(e.data); });
  const frame = document.createElement('iframe');
  frame.src = '@FRAME@/flood';
  document.body.appendChild(frame);
  let pings = 0;
  const failures = [];
  for (let i = 0; i < 2000 && frameSaid === null; i++) {
    await window.__NORVO_IPC__.invoke('ping').then(
        (v) => { if (v === 'pong') pings++; else failures.push(String(v)); },
        (e) => failures.push('rejected ' + e));
    await sleep(25);
  }
  const after = await window.__NORVO_IPC__.invoke('ping');
  await report('flood', { frame: frameSaid, pings, failures: failures.slice(0, 5), after });
})().catch((e) => report('failed', String(e)));
)";

// Answers the parent exactly once, by either branch, and that message ends the parent's ping loop.
// With a handler it would post 300 texts of just over 1 MiB each, yielding to the event loop after
// every twentieth (i = 19, 39 and so on).
const char* const kFloodFrame = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.norvo;
  if (!channel) { parent.postMessage('no handler', '*'); return; }
  const text = '{"key":"00000000000000000000000000000000","cmd":"ping","payload":{"json":"' +
      'x'.repeat(1 << 20) + '"}}';
  for (let i = 0; i < 300; i++) {
    channel.postMessage(text);
    if (i % 20 === 19) await new Promise((r) => setTimeout(r, 0));
  }
  parent.postMessage('posted 300', '*');
})();
</script></body></html>)";

TEST(FrameIsolation, AFrameOfAnotherOriginFindsNoHandlerAndItsFloodNeverReachesTheClient) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  LoopbackServer pos(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(pos.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  std::uint16_t frame_port = 0;
  auto frames = frame_server(frame_port);
  ASSERT_TRUE(frames) << "no free port for the frame's server";
  // Both pages are registered before the client starts, so its first load finds them.
  pos.page("/", with_port(std::string("<!DOCTYPE html><html><body><script>") + kReport +
                              kFloodPage + "</script></body></html>",
                          frame_port));
  frames->page("/flood", kFloodFrame);

  // The process id keeps the directories of runs going on at the same time apart.
  const auto work = std::filesystem::temp_directory_path() /
                    ("norvo-frame-flood-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  {
    // The client lives in this inner block so that it is destroyed before its work directory is
    // removed, and while both servers still exist.
    Client client(NORVO_CLIENT_BINARY, work);
    // Waiting for `failed` too ends the wait as soon as the page's script throws. The page gives
    // up on a silent frame after 2000 rounds of 25 ms, about 50 s plus the pings, and then reports
    // a null `frame`.
    ASSERT_TRUE(
        pos.wait_for([](const auto& r) { return report(r, "flood") || report(r, "failed"); }, 90s))
        << read_file(work / "client.log");
    const auto requests = pos.requests();
    ASSERT_FALSE(report(requests, "failed")) << report(requests, "failed")->dump();
    // The wait ended on `flood` or `failed`, and `failed` was just ruled out, so there is a value
    // to dereference.
    const json flood = *report(requests, "flood");
    EXPECT_EQ(flood["frame"], "no handler") << flood.dump();
    // At least one ping is sent however fast the frame answers: its message cannot be delivered
    // between adding the frame and the first check of the loop.
    EXPECT_GT(flood["pings"].get<int>(), 0) << flood.dump();
    EXPECT_EQ(flood["failures"], json::array()) << flood.dump();
    // This ping is sent after the frame has spoken, so it shows the bridge still answering once
    // the loop is over.
    EXPECT_EQ(flood["after"], "pong") << flood.dump();
    // A post that reached the native side would be dropped with this line on standard error.
    EXPECT_EQ(client.output().find("invocation key"), std::string::npos) << client.output();
    EXPECT_TRUE(client.running());
  }
  std::filesystem::remove_all(work);
}

// The POS page opens a frame of another origin that sets top.location at once (no click); three
// seconds later a frame of the POS origin moves the window to /own, which navigates itself.
const char* const kTakeoverPage = R"(
(async () => {
  await report('loaded', location.href);
  if (location.pathname === '/own') {
    location.href = '/self';
    return;
  }
  if (location.pathname === '/self') {
    await report('self', location.href);
    return;
  }
  const frame = document.createElement('iframe');
  frame.src = '@FRAME@/taker';
  document.body.appendChild(frame);
  await sleep(3000);
  await report('stayed', { href: location.href, pong: await window.__NORVO_IPC__.invoke('ping') });
  const own = document.createElement('iframe');
  own.src = '/own-frame';
  document.body.appendChild(own);
})().catch((e) => report('failed', String(e)));
)";

// One script serves `/`, `/own` and `/self` and picks its part by `location.pathname`. The
// expected path is `/`, a refused attempt by the taker, the `stayed` report, then `/own` through
// the frame of the POS origin, and `/self` by the page itself.
TEST(FrameIsolation, AFrameOfAnotherOriginCannotTakeTheWindowWithoutAGesture) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  LoopbackServer pos(static_cast<std::uint16_t>(NORVO_DEV_PORT));
  ASSERT_TRUE(pos.ok()) << "port " << NORVO_DEV_PORT << " is taken";
  std::uint16_t frame_port = 0;
  auto frames = frame_server(frame_port);
  ASSERT_TRUE(frames) << "no free port for the frame's server";
  const std::string page = with_port(std::string("<!DOCTYPE html><html><body><script>") + kReport +
                                         kTakeoverPage + "</script></body></html>",
                                     frame_port);
  for (const char* path : {"/", "/own", "/self"}) pos.page(path, page);
  pos.page("/own-frame", "<!DOCTYPE html><html><body><script>top.location = '/own';</script>");
  // Used both in the taker's script and in the expected log line, which must agree to the letter.
  const std::string taken_url = "http://localhost:" + std::to_string(frame_port) + "/taken";
  frames->page("/taker", "<!DOCTYPE html><html><body><script>top.location = '" + taken_url +
                             "';</script></body></html>");
  // Were it shown, the frame's page would tell the POS server so.
  frames->page("/taken", "<!DOCTYPE html><html><body><script>fetch('http://localhost:" +
                             std::to_string(NORVO_DEV_PORT) +
                             "/report?taken=1');</script></body></html>");

  const auto work = std::filesystem::temp_directory_path() /
                    ("norvo-frame-takeover-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  {
    Client client(NORVO_CLIENT_BINARY, work);
    // `self` is the last report of the chain, so once it arrives `stayed` has been sent and the
    // taker has had at least three seconds. The result is kept so that a failure can print the
    // requests seen so far.
    const bool done =
        pos.wait_for([](const auto& r) { return report(r, "self") || report(r, "failed"); }, 90s);
    std::string seen;
    for (const auto& r : pos.requests()) seen += r.target + "\n";
    ASSERT_TRUE(done) << seen << client.step_log();
    const auto requests = pos.requests();
    ASSERT_FALSE(report(requests, "failed")) << report(requests, "failed")->dump();
    const auto stayed = report(requests, "stayed");
    ASSERT_TRUE(stayed) << client.step_log();
    const std::string home = "http://localhost:" + std::to_string(NORVO_DEV_PORT) + "/";
    EXPECT_EQ((*stayed)["href"], home);
    EXPECT_EQ((*stayed)["pong"], "pong");
    EXPECT_FALSE(report(requests, "taken")) << "the frame's page was shown in the window";
    EXPECT_EQ((*report(requests, "self")), home + "self");

    // The whole line is compared, so the test also pins the reason and the origin that the client
    // names for the frame.
    const std::string refusal =
        "on_navigation refused (top navigation from a frame of "
        "http://localhost:" +
        std::to_string(frame_port) + " without a user gesture) -> " + taken_url;
    // Exactly one refusal is expected. If the move to `/own` or `/self` were refused as well, its
    // line would differ from the expected text and the count would be 2.
    int refusals = 0;
    for (const auto& line : client.step_lines()) {
      if (line.find("on_navigation refused") != std::string::npos) {
        ++refusals;
        EXPECT_EQ(line, refusal);
      }
    }
    EXPECT_EQ(refusals, 1) << client.step_log();
    // The counterpart of the refusal: the move started by the frame of the POS origin must appear
    // in the log as an ordinary navigation.
    EXPECT_TRUE(client.logged("on_navigation -> " + home + "own")) << client.step_log();
  }
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace norvo::bridge::e2e
