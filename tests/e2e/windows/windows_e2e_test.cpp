// The whole client under X: splash, hand-over to the hidden main window, bootstrap object, user
// agent and navigation policy, against a loopback server on the development origin's port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "client.hpp"
#include "lib/step_log.hpp"
#include "loopback_http.hpp"
#include "screenshot.hpp"
#include "windows/setup.hpp"

namespace norvo::windows::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::LoopbackServer;
using test::Request;

const std::string kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 norvo-pos-app/1.0";
const std::string kPort = std::to_string(NORVO_DEV_PORT);
const std::string kOrigin = NORVO_DEV_ORIGIN;

using test::LogLine;
using test::read_step_log;

std::optional<std::uint64_t> time_of(const std::vector<LogLine>& log, const std::string& text) {
  for (const auto& l : log) {
    if (l.text == text) return l.ms;
  }
  return std::nullopt;
}

std::string first_page() {
  return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>caja</title>
<style>html, body { margin: 0; width: 100%; height: 100%; background: #1e90ff; }</style></head>
<body>
<a id="away" href="https://example.invalid/">away</a>
<a id="loopback" href="http://127.0.0.1:)" +
         kPort + R"(/refused">loopback</a>
<script>
const report = (name, value) =>
    fetch('/report?' + name + '=' + encodeURIComponent(JSON.stringify(value)));
const seen = window.__NORVO_POS__ === undefined ? null : window.__NORVO_POS__;
(async () => {
  await report('initial', seen);
  window.__NORVO_POS__ = { mine: 'kept', client: 'old', bridgeVersion: 1 };
  (0, eval)()" +
         Json(std::string(bootstrap_script())).dump() + R"();
  await report('merged', window.__NORVO_POS__);
  document.getElementById('away').click();
  document.getElementById('loopback').click();
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await report('stayed', location.href);
  location.href = '/second';
})();
</script></body></html>
)";
}

std::string second_page() {
  return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>caja 2</title>
<style>html, body { margin: 0; width: 100%; height: 100%; background: #1e90ff; }</style></head>
<body><script>
fetch('/report?second=' + encodeURIComponent(JSON.stringify(
    window.__NORVO_POS__ === undefined ? null : window.__NORVO_POS__)));
</script></body></html>
)";
}

bool is_white(test::Rgb p) {
  return p.r >= 230 && p.g >= 230 && p.b >= 230;
}
bool is_dark(test::Rgb p) {
  return p.r <= 24 && p.g <= 24 && p.b <= 24;
}
bool is_page_blue(test::Rgb p) {
  return std::abs(p.r - 0x1e) <= 8 && std::abs(p.g - 0x90) <= 8 && std::abs(p.b - 0xff) <= 8;
}

// Splash: a dark 480x360 card, the white title below the icon; centred on the screen under X.
// On Wayland the compositor places windows itself (weston's shell puts new ones where it likes;
// cage centres a fixed-size window), so there the card may be anywhere.
bool shows_splash(const test::Image& s) {
  int cx = s.width / 2, cy = s.height / 2;
  if (test::on_wayland()) {
    // The card is the one large dark rectangle on weston's grey background: the rows and
    // columns where most of a card's width (height) is dark; the panel's icons are not.
    std::vector<int> dark_in_row(s.height), dark_in_column(s.width);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        if (is_dark(s.at(x, y))) ++dark_in_row[y], ++dark_in_column[x];
      }
    }
    int x0 = s.width, y0 = s.height, x1 = -1, y1 = -1;
    for (int y = 0; y < s.height; ++y) {
      if (dark_in_row[y] >= 400) y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    for (int x = 0; x < s.width; ++x) {
      if (dark_in_column[x] >= 300) x0 = std::min(x0, x), x1 = std::max(x1, x);
    }
    if (x1 < 0 || std::abs(x1 - x0 - 480) > 12 || std::abs(y1 - y0 - 360) > 12) return false;
    cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  }
  bool dark_card = is_dark(s.at(cx - 220, cy - 160)) && is_dark(s.at(cx + 220, cy + 160)) &&
                   is_dark(s.at(cx - 220, cy + 160));
  int white_title = test::count_pixels(s, cx - 100, cy, cx + 100, cy + 60, is_white);
  return dark_card && white_title > 100;
}

// Main window: the test page's colour over the whole screen below the window's menu bar, edge to
// edge (full screen, no decorations).
bool shows_main_page(const test::Image& s) {
  int w = s.width, h = s.height;
  return is_page_blue(s.at(0, h / 2)) && is_page_blue(s.at(w - 1, h / 2)) &&
         is_page_blue(s.at(0, h - 1)) && is_page_blue(s.at(w - 1, h - 1)) &&
         test::count_pixels(s, 0, 0, w, h, is_page_blue) > w * h * 9 / 10;
}

class ClientRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
    out_ = std::filesystem::path(NORVO_TEST_OUTPUT_DIR);
    std::filesystem::create_directories(out_);
    work_ = std::filesystem::temp_directory_path() /
            ("norvo-windows-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(work_);
    server_ = new LoopbackServer(static_cast<std::uint16_t>(NORVO_DEV_PORT));
    if (!server_->ok()) return;
    server_->page("/", first_page());
    server_->page("/second", second_page());

    // The opt-in timing trace is on for this run: it must reach standard error and nothing else.
    ::setenv("NORVO_TRACE", "1", 1);
    exec_ms_ = wall_clock_millis();
    auto start = std::chrono::steady_clock::now();
    client_ = new test::Client(NORVO_CLIENT_BINARY, work_);
    ::unsetenv("NORVO_TRACE");

    // The splash is on screen from its build to the closer's first step (2.5 s after the spawn):
    // look for its painted card in that span, as often as screenshots allow.
    auto log_has = [](const std::string& text) {
      return time_of(read_step_log(client_->step_log_path()), text).has_value();
    };
    auto wait_log = [&](const std::string& text, std::chrono::milliseconds limit) {
      auto until = std::chrono::steady_clock::now() + limit;
      while (!log_has(text) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
    };
    wait_log("splash window built OK", 30s);
    std::this_thread::sleep_until(std::max(start + 1000ms, std::chrono::steady_clock::now()));
    while (!log_has("splash-closer: closing splash") &&
           std::chrono::steady_clock::now() < start + 30s) {
      auto shot = test::screenshot(out_ / "splash.png");
      auto now = std::chrono::steady_clock::now();
      if (shot && shows_splash(*shot) && !log_has("splash-closer: closing splash")) {
        splash_seen_ms_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        splash_ = std::move(shot);
        break;
      }
    }

    // The main window: shown by the closer, full screen once the window manager has placed it.
    wait_log("splash-closer: done", 30s);
    std::this_thread::sleep_for(1000ms);
    auto main_until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < main_until) {
      auto shot = test::screenshot(out_ / "main.png");
      if (shot && shows_main_page(*shot)) {
        main_ = std::move(shot);
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    rss_kib_ = client_->tree_rss_kib();
    gl_threads_in_client_ = gl_threads(client_->pid());
    curl_in_client_ =
        test::read_file("/proc/" + std::to_string(client_->pid()) + "/maps").find("/libcurl") !=
        std::string::npos;
    for (const auto& entry : test::proc_list(client_->web_process(), "environ")) {
      if (entry.rfind(kDmabufVariable + "=", 0) == 0) {
        web_process_dmabuf_ = entry.substr(kDmabufVariable.size() + 1);
      }
    }

    server_->wait_for([](const auto& r) { return test::report(r, "second").has_value(); }, 20s);
    std::this_thread::sleep_for(300ms);  // lets a refused navigation show up, if it was not
    log_ = read_step_log(client_->step_log_path());
    client_->stop();

    std::cout << "[figures] exec -> 'splash window built OK': "
              << figure(time_of(log_, "splash window built OK")) << " ms\n"
              << "[figures] exec -> splash seen on screen (screenshot poll): " << splash_seen_ms_
              << " ms\n"
              << "[figures] exec -> 'splash-closer: showing main window': "
              << figure(time_of(log_, "splash-closer: showing main window")) << " ms\n"
              << "[figures] process tree RSS with the page loaded: " << rss_kib_ / 1024 << " MiB\n";
  }

  // Names of the process's threads that a GL context starts: Mesa's software rasteriser
  // (llvmpipe-N, the only driver under Xvfb) and its shader-cache writer (":disk$N").
  static std::set<std::string> gl_threads(pid_t pid) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string name = test::read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name.rfind("llvmpipe", 0) == 0 || name.find(":disk$") != std::string::npos) {
        found.insert(name);
      }
    }
    return found;
  }

  static std::string figure(std::optional<std::uint64_t> ms) {
    return ms ? std::to_string(static_cast<long long>(*ms) - static_cast<long long>(exec_ms_))
              : "n/a";
  }

  static void TearDownTestSuite() {
    delete client_;
    delete server_;
    std::filesystem::remove_all(work_);
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      GTEST_SKIP() << "no display (run under xvfb-run, or with WAYLAND_DISPLAY)";
    }
    ASSERT_TRUE(server_ && server_->ok()) << "port " << kPort << " is taken";
    ASSERT_TRUE(std::filesystem::exists(NORVO_CLIENT_BINARY)) << NORVO_CLIENT_BINARY;
  }

  static inline std::filesystem::path out_, work_;
  static inline LoopbackServer* server_ = nullptr;
  static inline test::Client* client_ = nullptr;
  static inline std::optional<test::Image> splash_, main_;
  static inline std::vector<LogLine> log_;
  static inline std::uint64_t exec_ms_ = 0;
  static inline long long splash_seen_ms_ = -1;
  static inline long rss_kib_ = 0;
  static inline const std::string kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  static inline std::set<std::string> gl_threads_in_client_;
  static inline std::optional<std::string> web_process_dmabuf_;
  static inline bool curl_in_client_ = true;
};

TEST_F(ClientRun, StepLogWindowSectionInOrder) {
  const std::vector<std::string> expected = {
      "setup() entered",
      "creating splash window ...",
      "splash window built OK",
      "reading window config from norvo-pos.conf.json ...",
      "window config OK (label='main', url='External(" + kOrigin + "/)')",
      "building menu ...",
      "menu built OK",
      "creating main webview window ...",
      "main webview window built OK (hidden)",
      "spawning splash-closer task (2500ms)",
      "setup() returning Ok",
      "splash-closer: closing splash",
      "splash-closer: showing main window",
      "splash-closer: done",
  };
  std::vector<std::string> section;
  for (const auto& l : log_) {
    if (std::find(expected.begin(), expected.end(), l.text) != expected.end()) {
      section.push_back(l.text);
    }
  }
  EXPECT_EQ(section, expected);
}

TEST_F(ClientRun, TraceLinesGoToStandardErrorNeverToTheStepLog) {
  // "norvo-trace LABEL EVENT EPOCH_MS" per event, with standard error in client.log.
  std::ifstream in(work_ / "client.log");
  std::map<std::string, std::uint64_t> events;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, label, event;
    std::uint64_t ms = 0;
    if (words >> tag >> label >> event >> ms && tag == "norvo-trace") {
      events.emplace(label + " " + event, ms);
    }
  }
  for (const char* key : {"app gtk-ready", "splash build-window", "main build-window",
                          "splash load-finished", "main load-finished"}) {
    ASSERT_TRUE(events.count(key)) << key;
    EXPECT_GE(events[key], exec_ms_) << key;
  }
  EXPECT_LE(events["app gtk-ready"], events["splash build-window"]);
  EXPECT_LE(events["splash build-window"], events["splash load-finished"]);
  EXPECT_LE(events["main build-window"], events["main load-finished"]);
  for (const auto& l : log_) EXPECT_EQ(l.text.find("norvo-trace"), std::string::npos) << l.text;
}

TEST_F(ClientRun, CloserRunsAboutTwoAndAHalfSecondsAfterTheSpawn) {
  auto spawned = time_of(log_, "spawning splash-closer task (2500ms)");
  ASSERT_TRUE(spawned);
  for (const char* line : {"splash-closer: closing splash", "splash-closer: showing main window",
                           "splash-closer: done"}) {
    auto at = time_of(log_, line);
    ASSERT_TRUE(at) << line;
    EXPECT_GE(*at, *spawned + 2400) << line;
  }
}

TEST_F(ClientRun, BootstrapObjectOnEveryDocumentAndMergedIntoThePagesOwn) {
  const auto requests = server_->requests();
  const Json bootstrap = {
      {"client", "webkitgtk"}, {"bridgeVersion", 2}, {"capabilities", {"printing"}}};
  EXPECT_EQ(test::report(requests, "initial"), std::optional<Json>(bootstrap));
  Json merged = bootstrap;
  merged["mine"] = "kept";
  EXPECT_EQ(test::report(requests, "merged"), std::optional<Json>(merged));
  EXPECT_EQ(test::report(requests, "second"), std::optional<Json>(bootstrap));
}

TEST_F(ClientRun, EveryRequestCarriesTheUserAgent) {
  ASSERT_EQ(kUserAgent.size(), 129u);
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.user_agent, kUserAgent) << r.target;
}

TEST_F(ClientRun, RefusedAddressesAreLoggedNeverRequestedAndThePageStays) {
  EXPECT_EQ(test::report(server_->requests(), "stayed"), std::optional<Json>(kOrigin + "/"));
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.host, "localhost:" + kPort) << r.target;
    EXPECT_NE(r.target, "/refused");
  }
  for (const std::string& line :
       std::vector<std::string>{"on_navigation -> https://example.invalid/",
                                "on_navigation -> http://127.0.0.1:" + kPort + "/refused",
                                "on_navigation -> " + kOrigin + "/second"}) {
    EXPECT_TRUE(time_of(log_, line)) << line;
  }
}

// Every view renders without the GPU, so the client turns WebKit's DMA-BUF channel off for itself
// and its web processes: WebKit then creates no GL context in the client process to probe it.
TEST_F(ClientRun, NoGlContextInTheClientProcessWithTheGpuOff) {
  if (test::on_wayland()) {
    GTEST_SKIP() << "on Wayland the web engine opens an EGL display in the client process for "
                    "the compositor connection itself (Mesa threads "
                 << ::testing::PrintToString(gl_threads_in_client_)
                 << "), whatever the GPU settings; the check holds under X";
  }
  ASSERT_FALSE(std::getenv(kDmabufVariable.c_str())) << "run the suite without " << kDmabufVariable;
  EXPECT_EQ(web_process_dmabuf_, std::optional<std::string>("1"));
  EXPECT_EQ(gl_threads_in_client_, std::set<std::string>{});
}

// The HTTP library and what it brings (TLS, LDAP, SSH) load with the first logo download, which
// this page never asks for.
TEST_F(ClientRun, HttpLibraryNotLoadedUntilADownload) {
  EXPECT_FALSE(curl_in_client_);
}

TEST_F(ClientRun, SplashScreenshotShowsTheCard) {
  ASSERT_TRUE(splash_)
      << "no screenshot showed the painted splash card before the closer ran (on a heavily "
         "loaded machine the web process may not paint within 2.5 s)";
  EXPECT_TRUE(shows_splash(*splash_));
}

TEST_F(ClientRun, MainScreenshotShowsThePageFullScreen) {
  ASSERT_TRUE(main_) << "no screenshot showed the page full screen within 15 s of the hand-over";
  EXPECT_EQ(main_->width, 1920);
  EXPECT_EQ(main_->height, 1080);
}

}  // namespace
}  // namespace norvo::windows::e2e
