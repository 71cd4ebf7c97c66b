// F5 and Ctrl+R go to the page first: the client reloads only when the page did not cancel the
// key (preventDefault), as browsers do. Real key events (XTest) into the real client under X.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client.hpp"
#include "files.hpp"
#include "loopback_http.hpp"

// Last: Xlib's macros would break the headers above.
#include "x_input.hpp"

namespace norvo::e2e {
namespace {

using namespace std::chrono_literals;

const auto kPort = static_cast<std::uint16_t>(NORVO_DEV_PORT);

// Reports every keydown; cancels the reload keys when `cancel` is true.
std::string page(bool cancel) {
  return std::string(R"(<!doctype html><html><head><title>caja</title></head>
<body style="background:#2a9d3a"><script>
const cancel = )") +
         (cancel ? "true" : "false") + R"(;
window.addEventListener('keydown', (e) => {
  const name = (e.ctrlKey ? 'Ctrl+' : '') + e.key;
  if (cancel && (name === 'F5' || name === 'Ctrl+r')) e.preventDefault();
  if (name === 'Control') return;
  // A beacon still goes out when the key then reloads the page (a fetch would be cancelled).
  navigator.sendBeacon('/key?k=' + encodeURIComponent(name));
});
</script></body></html>)";
}

int count(const test::LoopbackServer& server, const std::string& target) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.target == target;
  return n;
}

class ReloadKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
      GTEST_SKIP() << "XTest key events need an X display (run under xvfb-run); a Wayland "
                      "compositor takes no synthetic keys from a client";
    }
  }

  // Starts the client on `page`, waits for the main window and gives it the focus.
  void start(test::LoopbackServer& server, bool cancel) {
    server.page("/", page(cancel));
    client_ = std::make_unique<test::Client>(NORVO_CLIENT_BINARY, dir_.path());
    ASSERT_TRUE(test::wait_until([&] { return client_->logged("splash-closer: done"); }, 30s))
        << client_->output();
    ASSERT_TRUE(test::wait_until([&] { return count(server, "/") == 1; }, 20s));
    std::this_thread::sleep_for(1500ms);  // the window manager maps and focuses the window
    ASSERT_TRUE(keys_.ok());
    keys_.click_left_edge();
    std::this_thread::sleep_for(300ms);
  }

  // Presses `key` and waits until the page reported it as `name`.
  void press_seen(KeySym key, const std::vector<KeySym>& mods, const std::string& name,
                  test::LoopbackServer& server) {
    const int before = count(server, "/key?k=" + name);
    keys_.press(key, mods);
    ASSERT_TRUE(test::wait_until([&] { return count(server, "/key?k=" + name) > before; }, 10s))
        << name << " never reached the page";
  }

  test::TempDir dir_;
  std::unique_ptr<test::Client> client_;
  test::XInput keys_;
};

TEST_F(ReloadKeys, APageThatCancelsThemKeepsItsDocument) {
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  start(server, true);
  press_seen(XK_F5, {}, "F5", server);
  press_seen(XK_r, {XK_Control_L}, "Ctrl%2Br", server);
  press_seen(XK_F5, {}, "F5", server);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count(server, "/"), 1) << "a cancelled reload key reloaded the page";
}

TEST_F(ReloadKeys, APageThatLeavesThemAloneIsReloadedAfterSeeingThem) {
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  start(server, false);
  press_seen(XK_a, {}, "a", server);
  press_seen(XK_F5, {}, "F5", server);
  EXPECT_TRUE(test::wait_until([&] { return count(server, "/") == 2; }, 15s))
      << "F5 did not reload";
  std::this_thread::sleep_for(1s);  // the new document's listener is in place
  press_seen(XK_r, {XK_Control_L}, "Ctrl%2Br", server);
  EXPECT_TRUE(test::wait_until([&] { return count(server, "/") == 3; }, 15s))
      << "Ctrl+R did not reload";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(server, "/"), 3) << "one key, one reload";
}

}  // namespace
}  // namespace norvo::e2e
