// WebKit's inspector is a tool of the development client: norvo-pos-dev opens it with Ctrl+Shift+I
// and through the built-in toggle; norvo-pos never does. The real clients under X.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client.hpp"
#include "loopback_http.hpp"
#include "screenshot.hpp"
#include "x_input.hpp"  // last: Xlib's macros

namespace norvo::windows::e2e {
namespace {

using namespace std::chrono_literals;

const auto kPort = static_cast<std::uint16_t>(NORVO_DEV_PORT);

// Toggles the inspector through the built-in as soon as it loads, and reports the answer.
const std::string kPage = R"(<!doctype html><html><head><title>POS</title></head>
<body style="background:#2a9d3a"><h1>POS</h1><script>
window.__NORVO_IPC__.invoke('shell:webview.toggle_devtools', {}).then(
  (v) => fetch('/report?open=' + v),
  (e) => fetch('/report?error=' + encodeURIComponent(String(e))));
</script></body></html>)";

const std::string kInspectorTitle = "Web Inspector";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(NORVO_TEST_OUTPUT_DIR) / info->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : test::read_step_log(client_->step_log_path())) n += line.text == text;
    return n;
  }
  bool log_has_prefix(const std::string& prefix) const {
    for (const auto& line : test::read_step_log(client_->step_log_path())) {
      if (line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // The main window is shown and has the focus.
  void focus_main_window(test::XInput& input) {
    ASSERT_TRUE(eventually([&] { return log_has_prefix("splash-closer: done"); }, 30s));
    std::this_thread::sleep_for(1500ms);  // the window manager maps and focuses the window
    input.click_right_edge();
    std::this_thread::sleep_for(300ms);
  }

  std::filesystem::path dir_;
  std::unique_ptr<test::Client> client_;
};

TEST_F(Inspector, DevClientOpensItWithTheBuiltInAndCtrlShiftI) {
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  server.page("/", kPage);
  client_ = std::make_unique<test::Client>(NORVO_CLIENT_BINARY, dir_);

  const std::string opened = "main window: web inspector opened";
  const std::string closed = "main window: web inspector closed";
  auto reported = [&](const std::string& target) {
    for (const auto& r : server.requests()) {
      if (r.target.rfind("/report?", 0) == 0) return r.target == target;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return reported("/report?open=true"); }, 30s))
      << "the page's toggle did not answer true";
  ASSERT_TRUE(eventually([&] { return count(opened) == 1; }, 20s)) << "the inspector did not open";

  test::XInput input;
  ASSERT_TRUE(input.ok());
  focus_main_window(input);
  input.press(XK_I, {XK_Control_L, XK_Shift_L});
  EXPECT_TRUE(eventually([&] { return count(closed) == 1; }, 20s))
      << "Ctrl+Shift+I did not close it";
  input.press(XK_I, {XK_Control_L, XK_Shift_L});
  EXPECT_TRUE(eventually([&] { return count(opened) == 2; }, 20s))
      << "Ctrl+Shift+I did not open it";
  std::this_thread::sleep_for(2s);  // let it draw, for the picture
  (void)test::screenshot(dir_ / "inspector.png");
}

// norvo-pos loads the real POS origin: in a network namespace with loopback only, nothing leaves
// the machine and the main window shows its offline page, which the key must not inspect.
TEST_F(Inspector, ReleaseClientNeverOpensIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  client_ = std::make_unique<test::Client>(NORVO_RELEASE_BINARY, dir_);
  ASSERT_TRUE(eventually([&] { return log_has_prefix("main window: loading "); }, 30s));

  test::XInput input;
  ASSERT_TRUE(input.ok());
  focus_main_window(input);
  input.press(XK_I, {XK_Control_L, XK_Shift_L});
  // The development client's inspector opens within a second here; give it far longer.
  std::this_thread::sleep_for(5s);
  (void)test::screenshot(dir_ / "no-inspector.png");
  EXPECT_FALSE(log_has_prefix("main window: web inspector"));
  EXPECT_FALSE(input.has_window_named(kInspectorTitle));
}

}  // namespace
}  // namespace norvo::windows::e2e
