// One client per user session: a second launch hands over to the running client and ends with
// status 0, leaving the first run's step log alone; launches that a stopped client cannot answer
// end with status 75 after 5 s. Run with a private session bus (dbus-run-session) and without one
// (the lock and socket of the session); under X the main window is iconified first and must come
// back, full screen and focused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client.hpp"
#include "loopback_http.hpp"

// Last: Xlib's macros (None, True, Bool ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace norvo::e2e {
namespace {

using namespace std::chrono_literals;

const auto kPort = static_cast<std::uint16_t>(NORVO_DEV_PORT);
constexpr const char* kBinary = NORVO_CLIENT_BINARY;

// Reports the main window's state, as the client's own built-ins see it, four times a second.
const std::string kPage = R"(<!doctype html><html><head><title>caja</title></head>
<body style="background:#2a9d3a"><script>
const ask = (cmd) => window.__NORVO_IPC__.invoke(cmd, {}).catch((e) => 'error');
setInterval(async () => {
  const [fs, min, focus] = await Promise.all(
      ['shell:window.is_fullscreen', 'shell:window.is_minimized', 'shell:window.is_focused'].map(ask));
  fetch('/state?fs=' + fs + '&min=' + min + '&focus=' + focus);
}, 250);
</script></body></html>)";

/// The latest state report of the page, e.g. "fs=true&min=false&focus=true".
std::string latest_state(const test::LoopbackServer& server) {
  std::string last;
  for (const auto& r : server.requests()) {
    if (r.target.rfind("/state?", 0) == 0) last = r.target.substr(7);
  }
  return last;
}

/// Processes running `binary`, from /proc.
std::vector<pid_t> processes_of(const std::string& binary) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == std::filesystem::path(binary)) out.push_back(std::stoi(name));
  }
  return out;
}

/// The client's top-level X window with the given title, iconified and restored by the test.
class XWindow {
 public:
  XWindow() : display_(XOpenDisplay(nullptr)) {}
  ~XWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  /// Finds the managed window of `pid` titled `title` (from _NET_CLIENT_LIST).
  bool find(pid_t pid, const std::string& title) {
    for (Window w : property_windows(DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
      auto pids = cardinals(w, "_NET_WM_PID");
      if (pids.empty() || static_cast<pid_t>(pids[0]) != pid) continue;
      if (utf8(w, "_NET_WM_NAME") == title) {
        window_ = w;
        return true;
      }
    }
    return false;
  }
  void iconify() {
    XIconifyWindow(display_, window_, DefaultScreen(display_));
    XSync(display_, False);
  }
  bool has_state(const char* atom_name) {
    const Atom atom = XInternAtom(display_, atom_name, False);
    for (auto a : cardinals(window_, "_NET_WM_STATE")) {
      if (a == atom) return true;
    }
    return false;
  }
  bool active() {
    auto w = property_windows(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    return !w.empty() && w[0] == window_;
  }

 private:
  std::vector<unsigned long> cardinals(Window w, const char* name) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }
  std::vector<Window> property_windows(Window w, const char* name) {
    auto values = cardinals(w, name);
    return {values.begin(), values.end()};
  }
  std::string utf8(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }

  Display* display_;
  Window window_ = 0;
};

class SecondLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      GTEST_SKIP() << "needs a display (X under xvfb-run, or a Wayland compositor)";
    }
    dir_ = test_dir_.path();
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
      // The private bus of dbus-run-session; the launcher drops it unless asked.
      env_.set["DBUS_SESSION_BUS_ADDRESS"] = bus;
      channel_ = "session bus";
    } else {
      // The socket's name, with the hash of the session after it.
      channel_ = "socket " + (dir_ / "first" / "run" / "com.norvo.pos.app").string();
    }
  }

  /// The channel the first client named in its step log, once it matches the expected one.
  std::string first_channel(const test::Client& first) const {
    const std::string head = "single instance: first client of this session (";
    for (const auto& line : first.step_lines()) {
      if (line.rfind(head + channel_, 0) == 0 && line.back() == ')') {
        return line.substr(head.size(), line.size() - head.size() - 1);
      }
    }
    return "";
  }

  test::TempDir test_dir_;
  std::filesystem::path dir_;
  test::ClientEnv env_;
  std::string channel_;
};

TEST_F(SecondLaunch, HandsOverToTheRunningClientAndLeavesItsLogAlone) {
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  server.page("/", kPage);
  test::Client first(kBinary, dir_ / "first", env_);
  ASSERT_TRUE(test::wait_until([&] { return first.logged("splash-closer: done"); }, 30s))
      << first.output();
  const std::string channel = first_channel(first);
  ASSERT_FALSE(channel.empty()) << first.step_log();
  ASSERT_TRUE(test::wait_until(
      [&] { return latest_state(server).rfind("fs=true&min=false", 0) == 0; }, 20s))
      << latest_state(server);

  const bool x11 = std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
  XWindow x;
  if (x11) {
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(test::wait_until([&] { return x.find(first.pid(), "Norvo POS"); }, 10s));
    x.iconify();
    ASSERT_TRUE(test::wait_until([&] { return x.has_state("_NET_WM_STATE_HIDDEN"); }, 10s));
    ASSERT_TRUE(test::wait_until(
        [&] { return latest_state(server).rfind("fs=true&min=true", 0) == 0; }, 10s))
        << latest_state(server);
  }
  const std::string log_before = first.step_log();
  ASSERT_TRUE(std::filesystem::exists(first.step_log_path()));

  // The same user session: the same runtime directory, log directory and data directory.
  test::ClientEnv same = env_;
  same.set["TMPDIR"] = (dir_ / "first" / "tmp").string();
  same.set["XDG_DATA_HOME"] = (dir_ / "first" / "data").string();
  same.set["XDG_RUNTIME_DIR"] = (dir_ / "first" / "run").string();
  test::Client second(kBinary, dir_ / "second", same);
  auto status = second.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << second.output();
  EXPECT_NE(second.output().find("already running in this session (" + channel +
                                 "); its window was brought to the front"),
            std::string::npos)
      << second.output();

  const std::string handed =
      "second launch handed over (" + channel + "): main window shown and focused";
  ASSERT_TRUE(test::wait_until([&] { return first.logged(handed); }, 10s)) << first.step_log();
  EXPECT_TRUE(first.running());
  const std::string log_after = first.step_log();
  EXPECT_EQ(log_after.compare(0, log_before.size(), log_before), 0)
      << "the first run's step log was not kept as it was";
  int boots = 0, handovers = 0;
  for (const auto& line : first.step_lines()) {
    boots += line.rfind("=== Norvo POS boot ===", 0) == 0;
    handovers += line == handed;
  }
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(handovers, 1);
  EXPECT_FALSE(std::filesystem::exists(first.crash_log_path()));
  EXPECT_EQ(processes_of(kBinary), std::vector<pid_t>{first.pid()});

  // Back on screen as it was: full screen, not minimised, focused. A headless Wayland compositor
  // has no keyboard, so no window there ever has the focus.
  const std::string back = x11 ? "fs=true&min=false&focus=true" : "fs=true&min=false";
  EXPECT_TRUE(test::wait_until([&] { return latest_state(server).rfind(back, 0) == 0; }, 10s))
      << latest_state(server);
  if (x11) {
    EXPECT_TRUE(test::wait_until([&] { return !x.has_state("_NET_WM_STATE_HIDDEN"); }, 5s));
    EXPECT_TRUE(x.has_state("_NET_WM_STATE_FULLSCREEN"));
    EXPECT_TRUE(test::wait_until([&] { return x.active(); }, 5s));
  }
}

TEST_F(SecondLaunch, AfterTheFirstClientEndedANewLaunchIsTheFirstAgain) {
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  server.page("/", kPage);
  test::ClientEnv same = env_;
  same.set["XDG_RUNTIME_DIR"] = (dir_ / "first" / "run").string();
  {
    test::Client killed(kBinary, dir_ / "first", same);
    ASSERT_TRUE(test::wait_until([&] { return !first_channel(killed).empty(); }, 30s));
    const auto tree = test::process_tree(killed.pid());
    ::kill(killed.pid(), SIGKILL);
    ASSERT_TRUE(killed.wait_exit(5s));
    for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);  // its web processes
  }
  test::Client next(kBinary, dir_ / "next", same);
  EXPECT_TRUE(test::wait_until([&] { return !first_channel(next).empty(); }, 30s)) << next.output();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(next.wait_exit(0ms).has_value())
      << "status " << next.wait_exit(0ms).value_or(-1) << "\n"
      << next.output() << test::read_file(next.crash_log_path());
}

// The first client stopped (SIGSTOP) and 20 launches at once: none says it brought a window to
// the front; each ends after the real 5 s limit with status 75 and one line saying so.
TEST_F(SecondLaunch, UnansweredLaunchesOfAStoppedClientEndWithStatus75After5s) {
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  server.page("/", kPage);
  test::Client first(kBinary, dir_ / "first", env_);
  ASSERT_TRUE(test::wait_until([&] { return first.logged("splash-closer: done"); }, 30s))
      << first.output();
  const std::string channel = first_channel(first);
  ASSERT_FALSE(channel.empty()) << first.step_log();
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

  test::ClientEnv same = env_;
  same.set["TMPDIR"] = (dir_ / "first" / "tmp").string();
  same.set["XDG_DATA_HOME"] = (dir_ / "first" / "data").string();
  same.set["XDG_RUNTIME_DIR"] = (dir_ / "first" / "run").string();
  constexpr int kLaunches = 20;
  std::vector<std::unique_ptr<test::Client>> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.push_back(
        std::make_unique<test::Client>(kBinary, dir_ / ("launch" + std::to_string(i)), same));
  }
  const std::string line = "norvo-pos: already running in this session (" + channel +
                           ") but it did not answer within 5 s; nothing was brought to the front\n";
  for (auto& launch : launches) {
    // Generous: a launch without a limit never ends at all.
    auto status = launch->wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "a launch did not end";
    const auto took = std::chrono::steady_clock::now() - launch->started();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 75) << *status << launch->output();
    EXPECT_EQ(launch->output(), line);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 10s) << "a launch waited past the limit";
  }
  ::kill(first.pid(), SIGCONT);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(first.running());
  if (channel_ != "session bus") {
    // Launches that gave up are not carried out late. (On the bus, their calls still arrive.)
    for (const auto& text : first.step_lines()) {
      EXPECT_EQ(text.find("second launch handed over"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace norvo::e2e
