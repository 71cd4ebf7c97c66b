// The main window keeps a shop working: an offline page of its own while the server is down,
// the POS page as soon as the server answers, a fresh web process after the old one was killed,
// and F5 / Ctrl+R reloads. The real client under X against a loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "loopback_http.hpp"
#include "screenshot.hpp"
#include "x_input.hpp"  // last: Xlib's macros

namespace norvo::windows::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kOrigin = NORVO_DEV_ORIGIN;
const std::string kHome = kOrigin.back() == '/' ? kOrigin : kOrigin + "/";
const auto kPort = static_cast<std::uint16_t>(NORVO_DEV_PORT);

// The POS page of these tests: asks the bridge for "ping" and reports the answer, with what the
// previous document of the window left in web storage and cookies.
const std::string kPosPage = R"(<!doctype html><html><head><title>POS</title></head>
<body style="background:#2a9d3a"><h1>POS</h1><script>
const n = String(Date.now());
const before = JSON.stringify({local: localStorage.getItem('k'), session: sessionStorage.getItem('k'),
                               cookie: document.cookie});
localStorage.setItem('k', n);
sessionStorage.setItem('k', n);
document.cookie = 'k=' + n + '; max-age=3600';
window.__NORVO_IPC__.invoke('ping', {}).then(
  (v) => fetch('/report?ping=' + encodeURIComponent(v) + '&n=' + n + '&before=' +
               encodeURIComponent(before)),
  (e) => fetch('/report?error=' + encodeURIComponent(String(e))));
</script></body></html>)";

/// The query parameter `name` of the `index`-th ping report.
std::string ping_report(const test::LoopbackServer& server, int index, const std::string& name) {
  int seen = 0;
  for (const auto& r : server.requests()) {
    if (r.target.rfind("/report?ping=pong", 0) != 0 || seen++ != index) continue;
    return test::query_value(r.target, name).value_or("");
  }
  return {};
}

using test::LogLine;

std::vector<LogLine> lines_starting(const std::vector<LogLine>& log, std::string_view prefix) {
  std::vector<LogLine> out;
  for (const auto& l : log) {
    if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

/// Polls `pred` every 100 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

int pings(const test::LoopbackServer& server) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.target.rfind("/report?ping=pong", 0) == 0;
  return n;
}

int page_loads(const test::LoopbackServer& server) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.target == "/";
  return n;
}

std::vector<pid_t> web_processes(pid_t client) {
  std::vector<pid_t> out;
  for (pid_t p : test::process_tree(client)) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) == 0) out.push_back(p);
  }
  return out;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(NORVO_TEST_OUTPUT_DIR) / info->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void start_client() { client_ = std::make_unique<test::Client>(NORVO_CLIENT_BINARY, dir_); }

  std::unique_ptr<test::LoopbackServer> start_server() {
    auto server = std::make_unique<test::LoopbackServer>(kPort);
    if (server->ok()) server->page("/", kPosPage);
    return server;
  }

  std::vector<LogLine> log() const { return test::read_step_log(client_->step_log_path()); }

  bool log_has(std::string_view prefix) const { return !lines_starting(log(), prefix).empty(); }

  /// Waits for the splash hand-over, so that the main window is shown and has the focus.
  void wait_until_shown() {
    ASSERT_TRUE(eventually([&] { return log_has("splash-closer: done"); }, 30s));
    std::this_thread::sleep_for(1500ms);  // the window manager maps and focuses the window
  }

  std::filesystem::path dir_;
  std::unique_ptr<test::Client> client_;
};

TEST_F(Recovery, OfflinePageThenPosPageOnceServerStarts) {
  start_client();
  const std::string failed = "main window: loading " + kHome + " failed (";
  ASSERT_TRUE(eventually([&] { return log_has(failed); }, 30s)) << "no failure line";
  wait_until_shown();

  auto shot = test::screenshot(dir_ / "offline.png");
  ASSERT_TRUE(shot);
  // The page's dark blue background fills most of the screen.
  const int page_blue = test::count_pixels(*shot, 0, 0, shot->width, shot->height, [](test::Rgb c) {
    return std::abs(c.r - 0x17) < 8 && std::abs(c.g - 0x32) < 8 && std::abs(c.b - 0x4d) < 8;
  });
  EXPECT_GT(page_blue, shot->width * shot->height / 3);

  test::XInput keys;
  ASSERT_TRUE(keys.ok());
  // Select all and copy; again if the page was being replaced by a retry at that moment.
  std::optional<std::string> text;
  for (int attempt = 0; attempt < 3 && !(text && text->find("Reintentar") != std::string::npos);
       ++attempt) {
    keys.click_left_edge();
    std::this_thread::sleep_for(300ms);  // the window manager moves the focus
    keys.press(XK_a, {XK_Control_L});
    keys.press(XK_c, {XK_Control_L});
    text = keys.clipboard(3s);
  }
  ASSERT_TRUE(text) << "the page's text could not be copied";
  std::ofstream(dir_ / "offline.txt") << *text;
  for (const std::string& part :
       std::vector<std::string>{"Sin conexion con el servidor", "El servidor no acepta la conexion",
                                "Direccion: " + kHome, "Proximo intento a las ", "Reintentar"}) {
    EXPECT_NE(text->find(part), std::string::npos) << part << " not in:\n" << *text;
  }
  EXPECT_TRUE(std::regex_search(*text, std::regex("Proximo intento a las \\d\\d:\\d\\d:\\d\\d")));

  // The server starts: the page comes within the delay the last failure announced.
  auto server = start_server();
  ASSERT_TRUE(server->ok()) << "port " << kPort << " is taken";
  const auto started = std::chrono::steady_clock::now();
  const auto failures = lines_starting(log(), failed);
  std::smatch m;
  const std::string last = failures.back().text;
  ASSERT_TRUE(std::regex_search(last, m, std::regex("next try in (\\d+) s$"))) << last;
  const auto announced = std::chrono::seconds(std::stoi(m[1]));
  ASSERT_TRUE(server->wait_for([](const auto& r) { return !r.empty(); }, announced + 3s))
      << "no request within " << announced.count() << " s";
  EXPECT_LE(std::chrono::steady_clock::now() - started, announced + 3s);

  ASSERT_TRUE(eventually([&] { return pings(*server) == 1; }, 20s)) << "the bridge did not answer";
  ASSERT_TRUE(
      eventually([&] { return log_has("main window: " + kHome + " loaded again after "); }, 10s));
  test::screenshot(dir_ / "pos-page.png");
}

TEST_F(Recovery, KilledWebProcessIsReplacedAndTheBridgeAnswersAgain) {
  auto server = start_server();
  ASSERT_TRUE(server->ok()) << "port " << kPort << " is taken";
  start_client();
  ASSERT_TRUE(eventually([&] { return pings(*server) == 1; }, 30s));
  wait_until_shown();
  // Once the splash window is gone its web process ends: one is left, the main window's.
  std::vector<pid_t> before;
  ASSERT_TRUE(
      eventually([&] { return (before = web_processes(client_->pid())).size() == 1; }, 15s));
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return pings(*server) == 2; }, 30s)) << "no working page again";
  EXPECT_TRUE(client_->running());
  const auto after = web_processes(client_->pid());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_TRUE(log_has("main window: web process ended (crashed); reloading " + kHome));
  // What the reloaded page finds: web storage and cookies are kept outside the web process.
  const std::string first = ping_report(*server, 0, "n");
  const std::string found = ping_report(*server, 1, "before");
  std::cout << "after the reload the page found " << found << "\n";
  EXPECT_NE(found.find("\"local\":\"" + first + "\""), std::string::npos) << found;
  EXPECT_NE(found.find("\"session\":\"" + first + "\""), std::string::npos) << found;
  EXPECT_NE(found.find("\"cookie\":\"k=" + first + "\""), std::string::npos) << found;
  EXPECT_TRUE(eventually(
      [&] {
        return log_has("main window: " + kHome + " loaded again after its web process ended");
      },
      5s));
  test::screenshot(dir_ / "reloaded.png");
}

TEST_F(Recovery, ReloadKeysReloadThePage) {
  auto server = start_server();
  ASSERT_TRUE(server->ok()) << "port " << kPort << " is taken";
  start_client();
  ASSERT_TRUE(eventually([&] { return pings(*server) == 1; }, 30s));
  wait_until_shown();
  test::XInput keys;
  ASSERT_TRUE(keys.ok());
  keys.click_left_edge();

  keys.press(XK_F5);
  ASSERT_TRUE(eventually([&] { return page_loads(*server) == 2 && pings(*server) == 2; }, 15s))
      << "F5 did not reload";
  keys.press(XK_r, {XK_Control_L});
  ASSERT_TRUE(eventually([&] { return page_loads(*server) == 3 && pings(*server) == 3; }, 15s))
      << "Ctrl+R did not reload";
  // Other keys still reach the page.
  keys.press(XK_F6);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(page_loads(*server), 3);
}

// In a network namespace of its own, with loopback only: the system reports no network until a
// default route appears. Then the client tries again at once, not when its timer says.
TEST_F(Recovery, NetworkBackRetriesAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  start_client();
  const std::string failed = "main window: loading " + kHome + " failed (";
  // Wait for a long pending delay, so that an early try can only come from the network change.
  ASSERT_TRUE(eventually(
      [&] {
        auto failures = lines_starting(log(), failed);
        return !failures.empty() && failures.back().text.ends_with("next try in 10 s");
      },
      40s));
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_EQ(
      std::system("ip addr add 10.99.0.1/24 dev lo && ip route add default via 10.99.0.2 dev lo"),
      0);
  ASSERT_TRUE(server->wait_for([](const auto& r) { return !r.empty(); }, 8s))
      << "no try after the network came back";
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 8s);
  EXPECT_TRUE(log_has("main window: network available again; retrying " + kHome));
  ASSERT_TRUE(eventually([&] { return pings(*server) == 1; }, 20s));
}

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The POS page moves to an https address of its own host whose server has a self-signed
// certificate: the offline page comes instead, and every later try meets the same refusal.
TEST_F(Recovery, CertificateErrorIsNeverBypassed) {
  const auto cert = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost -keyout '" +
                         key.string() + "' -out '" + cert.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  const auto tls_port = std::to_string(free_port());
  const auto requests = dir_ / "tls-requests.log";
  const pid_t tls = ::fork();
  if (tls == 0) {
    ::execlp("python3", "python3", NORVO_TLS_SERVER, tls_port.c_str(), cert.c_str(), key.c_str(),
             requests.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(tls, 0);
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  const std::string secure = "https://localhost:" + tls_port + "/";
  server->page("/", "<!doctype html><script>location.href = '" + secure + "';</script>");
  start_client();

  // The first try meets the certificate; the retry fails too (the network layer may cancel the
  // connection to a host whose certificate it refused already).
  const std::string failed = "main window: loading " + secure + " failed (";
  const bool refused_twice =
      eventually([&] { return lines_starting(log(), failed).size() >= 2; }, 40s);
  ::kill(tls, SIGTERM);
  ::waitpid(tls, nullptr, 0);
  ASSERT_TRUE(refused_twice) << "the first try and the retry did not both fail";
  const auto failures = lines_starting(log(), failed);
  EXPECT_NE(failures[0].text.find("certificate not accepted: unknown authority"), std::string::npos)
      << failures[0].text;
  for (const auto& f : failures) {
    EXPECT_NE(f.text.find("offline page shown"), std::string::npos) << f.text;
  }
  EXPECT_TRUE(lines_starting(log(), "main window: " + secure + " loaded again").empty());
  EXPECT_FALSE(std::filesystem::exists(requests)) << "a request got past the certificate";
}

// The POS home of the tests below: on its first visit in the window's session it sends the window
// to `away`; afterwards it asks the bridge for "ping" and reports the answer.
std::string home_going_once_to(const std::string& away) {
  return R"(<!doctype html><html><body style="background:#2a9d3a"><h1>POS</h1><script>
if (!sessionStorage.getItem('went')) {
  sessionStorage.setItem('went', '1');
  location.href = ')" +
         away + R"(';
} else {
  window.__NORVO_IPC__.invoke('ping', {}).then(
    (v) => fetch('/report?ping=' + encodeURIComponent(v)),
    (e) => fetch('/report?error=' + encodeURIComponent(String(e))));
}
</script></body></html>)";
}

// A page of another local server that asks the bridge to print as soon as it has it.
const std::string kOtherUsersPage = R"(<!doctype html><html><body><script>
if (window.__NORVO_IPC__) {
  window.__NORVO_IPC__.invoke('ping', {}).then((v) => fetch('/report?ping=' + v));
}
</script></body></html>)";

// A page that reloads itself once, two seconds after it loaded.
const std::string kReloadingPage = R"(<!doctype html><html><body><h1>Other tool</h1><script>
setTimeout(() => location.reload(), 2000);
</script></body></html>)";

/// The failure lines of the log, in order.
std::vector<std::string> failure_lines(const std::vector<LogLine>& log) {
  std::vector<std::string> out;
  for (const auto& l : lines_starting(log, "main window: loading ")) out.push_back(l.text);
  return out;
}

// The POS page went to a page of another localhost port, whose server then died: the client
// never loads that address again, neither by its timer nor by F5; every try goes to the POS home.
TEST_F(Recovery, ForeignAddressThatFailedIsNeverTriedAgain) {
  const auto port = free_port();
  const std::string away = "http://localhost:" + std::to_string(port) + "/some/page";
  auto home = std::make_unique<test::LoopbackServer>(kPort);
  ASSERT_TRUE(home->ok()) << "port " << kPort << " is taken";
  home->page("/", home_going_once_to(away));
  auto other = std::make_unique<test::LoopbackServer>(port);
  ASSERT_TRUE(other->ok());
  other->page("/some/page", kReloadingPage);
  start_client();
  ASSERT_TRUE(other->wait_for([](const auto& r) { return !r.empty(); }, 40s));
  // Both servers go away: the page's own reload fails, and so does every try after it.
  other.reset();
  home.reset();
  const std::string away_failed = "main window: loading " + away + " failed (";
  const std::string home_failed = "main window: loading " + kHome + " failed (";
  ASSERT_TRUE(eventually([&] { return log_has(away_failed); }, 30s));
  EXPECT_TRUE(lines_starting(log(), away_failed)[0].text.ends_with(" at " + kHome))
      << lines_starting(log(), away_failed)[0].text;
  ASSERT_TRUE(eventually([&] { return lines_starting(log(), home_failed).size() >= 1; }, 20s))
      << "the timer's try did not go to the POS home";
  wait_until_shown();
  test::XInput keys;
  ASSERT_TRUE(keys.ok());
  keys.click_left_edge();
  keys.press(XK_F5);
  ASSERT_TRUE(eventually([&] { return lines_starting(log(), home_failed).size() >= 3; }, 30s));
  // The POS home comes back: its page is shown and has the bridge.
  home = std::make_unique<test::LoopbackServer>(kPort);
  ASSERT_TRUE(home->ok());
  home->page("/", home_going_once_to(away));
  ASSERT_TRUE(eventually([&] { return test::report(home->requests(), "ping").has_value(); }, 40s))
      << "the POS page did not come back";
  const auto failures = failure_lines(log());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(lines_starting(log(), away_failed).size(), 1u) << "the foreign address was tried again";
  for (std::size_t i = 1; i < failures.size(); ++i) {
    EXPECT_TRUE(failures[i].rfind(home_failed, 0) == 0) << failures[i];
  }
  EXPECT_LE(lines_starting(log(), "on_navigation -> " + away).size(), 2u)
      << "the page's own visit and its own reload only";
}

// Another local user starts a server on the port of that dead page before the next try: it never
// gets a request, so its page never gets the bridge; the POS page does.
TEST_F(Recovery, ServerStartedOnAForeignPortNeverGetsTheBridge) {
  const auto port = free_port();
  const std::string away = "http://localhost:" + std::to_string(port) + "/some/page";
  test::LoopbackServer home(kPort);
  ASSERT_TRUE(home.ok()) << "port " << kPort << " is taken";
  home.page("/", home_going_once_to(away));
  auto other = std::make_unique<test::LoopbackServer>(port);
  ASSERT_TRUE(other->ok());
  other->page("/some/page", kReloadingPage);
  start_client();
  ASSERT_TRUE(other->wait_for([](const auto& r) { return !r.empty(); }, 40s));
  other.reset();
  ASSERT_TRUE(
      eventually([&] { return log_has("main window: loading " + away + " failed ("); }, 30s));
  test::LoopbackServer intruder(port);
  ASSERT_TRUE(intruder.ok());
  intruder.page("/some/page", kOtherUsersPage);
  ASSERT_TRUE(eventually([&] { return test::report(home.requests(), "ping").has_value(); }, 40s))
      << "the POS page did not come back";
  std::this_thread::sleep_for(6s);  // longer than the next delays: any late try would show
  EXPECT_TRUE(intruder.requests().empty())
      << "the other server got " << intruder.requests().size() << " requests, the first for "
      << intruder.requests()[0].target;
}

// The POS home answers, but with a type the view cannot show: that try failed like any other,
// the offline page stays true to its word and the tries go on until the POS page comes.
TEST_F(Recovery, AnswerTheViewCannotShowKeepsTheTriesGoing) {
  start_client();
  const std::string failed = "main window: loading " + kHome + " failed (";
  ASSERT_TRUE(eventually([&] { return log_has(failed); }, 30s));
  test::LoopbackServer server(kPort);
  ASSERT_TRUE(server.ok()) << "port " << kPort << " is taken";
  server.page("/", "\x01\x02 not a page", "application/x-norvo-unknown");
  auto homes = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r.target == "/";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return homes() >= 2; }, 60s))
      << "no try after the answer that could not be shown";
  EXPECT_TRUE(log_has("response refused (cannot show application/x-norvo-unknown): " + kHome));
  server.page("/", kPosPage);
  ASSERT_TRUE(eventually([&] { return pings(server) == 1; }, 60s)) << "the POS page never came";
  EXPECT_TRUE(log_has("main window: " + kHome + " loaded again after "));
}

/// Takes connections on 127.0.0.1:`port` and never answers, until it is destroyed.
class SilentServer {
 public:
  explicit SilentServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        held_.push_back(client);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A server that takes the connection and never answers: the try fails after its real 30 s limit,
// the offline page comes back and the next try follows.
TEST_F(Recovery, TryWithNoAnswerFailsAtItsTimeLimit) {
  start_client();
  const std::string failed = "main window: loading " + kHome + " failed (";
  ASSERT_TRUE(eventually([&] { return log_has(failed); }, 30s));
  SilentServer silent(kPort);
  ASSERT_TRUE(silent.ok()) << "port " << kPort << " is taken";
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; }, 30s)) << "no try reached it";
  const auto first = std::chrono::steady_clock::now();
  const std::string timed_out = failed + "no answer within 30 s); offline page shown";
  ASSERT_TRUE(eventually([&] { return log_has(timed_out); }, 75s)) << "the try never ended";
  EXPECT_GE(std::chrono::steady_clock::now() - first, 29s);
  const int before = silent.accepted();
  EXPECT_TRUE(eventually([&] { return silent.accepted() > before; }, 40s))
      << "no try after the one that got no answer";
}

// The real schedule: tries 3, 5, 10, 20, 40 and 60 s apart while the server stays down.
TEST(RecoverySlow, RetriesFollowTheRealDelays) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const auto dir = std::filesystem::path(NORVO_TEST_OUTPUT_DIR) / "RealRetryDelays";
  std::filesystem::remove_all(dir);
  test::Client client(NORVO_CLIENT_BINARY, dir);
  const std::string failed = "main window: loading " + kHome + " failed (";
  const std::vector<int> delays = {3, 5, 10, 20, 40, 60};
  std::vector<LogLine> failures;
  ASSERT_TRUE(eventually(
      [&] {
        failures = lines_starting(test::read_step_log(client.step_log_path()), failed);
        return failures.size() > delays.size();
      },
      200s));
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_NE(failures[i].text.find("next try in " + std::to_string(delays[i]) + " s"),
              std::string::npos)
        << failures[i].text;
    const auto gap_ms = static_cast<long>(failures[i + 1].ms - failures[i].ms);
    EXPECT_GE(gap_ms, delays[i] * 1000L) << "try " << i + 2;
    EXPECT_LT(gap_ms, delays[i] * 1000L + 3000) << "try " << i + 2;
  }
}

}  // namespace
}  // namespace norvo::windows::e2e
