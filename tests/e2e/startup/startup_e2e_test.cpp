// The start-up sequence of the real client under X: step-log lines, the browser arguments that
// the web processes inherit, a fresh log per start, and the crash log when there is no display.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "background_job.hpp"
#include "client.hpp"

namespace norvo::e2e {
namespace {

using namespace std::chrono_literals;
using namespace norvo::test;

const std::filesystem::path kClient = NORVO_CLIENT_BINARY;
constexpr const char* kVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
constexpr const char* kArguments =
    "--disable-gpu --disable-gpu-compositing --disable-software-rasterizer --no-sandbox "
    "--disable-features=CalculateNativeWinOcclusion,UseChromeOSDirectVideoDecoder,"
    "RendererCodeIntegrity,HardwareMediaKeyHandling --no-zygote";

ClientEnv without(std::vector<std::string> names) {
  ClientEnv env;
  env.unset = std::move(names);
  return env;
}

ClientEnv with(const std::string& name, const std::string& value) {
  ClientEnv env;
  env.set[name] = value;
  return env;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/test)";
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Heartbeat numbers of the log, in order of appearance.
  static std::vector<unsigned long> heartbeats(const Client& client) {
    std::vector<unsigned long> numbers;
    std::regex beat(R"(heartbeat #([1-9][0-9]*))");
    for (const auto& line : client.step_lines()) {
      std::smatch m;
      if (std::regex_match(line, m, beat)) numbers.push_back(std::stoul(m[1].str()));
    }
    return numbers;
  }

  static bool has_heartbeat(const Client& client, unsigned long n) {
    return client.logged("heartbeat #" + std::to_string(n));
  }

  // The value of `name` in the environment of `pid`, or nullopt.
  static std::optional<std::string> env_of(pid_t pid, const std::string& name) {
    for (const auto& entry : proc_list(pid, "environ")) {
      if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
  }

  std::filesystem::path dir_;
};

TEST_F(Startup, StepLogBeginsWithTheStartLinesThenNumberedHeartbeats) {
  Client client(kClient, dir_, without({kVar}));
  ASSERT_TRUE(wait_until([&] { return has_heartbeat(client, 3); }, 15s)) << client.step_log();

  std::vector<std::string> lines = client.step_lines();
  std::vector<std::string> start;
  for (const auto& line : lines) {
    if (line.rfind("heartbeat #", 0) != 0) start.push_back(line);
  }
  ASSERT_GE(start.size(), 4u) << client.step_log();
  std::string path = client.step_log_path().string();
  EXPECT_EQ(start[0], "=== Norvo POS boot === log at \"" + path + "\"");
  EXPECT_EQ(lines[0], start[0]) << "the banner is the first line";
  EXPECT_EQ(start[1], "os = linux, arch = x86_64");
  EXPECT_EQ(start[2], "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set (GPU off + sandbox off + CI off)");
  EXPECT_EQ(start[3], "creating norvo::shell::Builder (default) -> starting");

  std::vector<unsigned long> beats = heartbeats(client);
  ASSERT_GE(beats.size(), 3u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i], i + 1);
  // Every line carries a time stamp: an embedded line without one would show here.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("<no time stamp>", 0), std::string::npos);
  EXPECT_TRUE(client.wait_exit(0ms) == std::nullopt) << "the client keeps running";
}

// Started with standard error closed (2>&-), into a full pipe nobody reads, or on a terminal
// whose output is stopped (Ctrl-S), the client still gets through start-up to the main window
// and keeps its step log.
TEST_F(Startup, ClosedOrUnreadStandardErrorDoesNotStopStartUp) {
  for (ClientStderr to :
       {ClientStderr::closed, ClientStderr::unread_pipe, ClientStderr::stopped_terminal}) {
    const char* name = to == ClientStderr::closed        ? "closed"
                       : to == ClientStderr::unread_pipe ? "unread"
                                                         : "stopped-terminal";
    SCOPED_TRACE(name);
    const auto dir = dir_ / name;
    ClientEnv env;
    env.stderr_to = to;
    Client client(kClient, dir, env);
    ASSERT_TRUE(wait_until(
        [&] { return client.logged("splash-closer: done") && has_heartbeat(client, 6); }, 30s))
        << client.step_log();
    for (const char* line : {"main webview window built OK (hidden)", "setup() returning Ok",
                             "splash-closer: showing main window"}) {
      EXPECT_TRUE(client.logged(line)) << line;
    }
    EXPECT_TRUE(client.wait_exit(0ms) == std::nullopt) << "the client keeps running";
  }
}

// Started from a shell as a background job on a terminal set to `tostop`: neither the client's
// own lines on standard error nor those of its web processes stop any of them.
TEST_F(Startup, BackgroundJobOnATerminalWithTostopIsNeverStopped) {
  BackgroundJob job(kClient, dir_);
  ASSERT_GT(job.pid(), 0);
  const auto log = dir_ / "tmp" / "norvo-pos-debug.log";
  auto logged = [&](const std::string& text) {
    for (const auto& line : read_step_log(log)) {
      if (line.text == text) return true;
    }
    return false;
  };
  const bool up = wait_until(
      [&] {
        return job.stop_signal() || (logged("splash-closer: done") && logged("heartbeat #6"));
      },
      30s);
  ASSERT_FALSE(job.stop_signal()) << "stopped by " << ::strsignal(*job.stop_signal()) << " after "
                                  << read_step_log(log).size() << " step-log lines";
  ASSERT_TRUE(up) << read_file(log);
  const auto tree = process_tree(job.pid());
  ASSERT_GE(tree.size(), 2u) << "no web process";
  for (pid_t pid : tree) {
    SCOPED_TRACE(proc_list(pid, "cmdline").empty() ? "?" : proc_list(pid, "cmdline")[0]);
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    EXPECT_EQ(status.find("State:\tT"), std::string::npos) << status;
    // An ignored SIGTTOU is what lets a background write through, in the client and below it.
    const auto at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGTTOU - 1))) << status.substr(at, 25);
  }
  EXPECT_NE(job.shown().find("] heartbeat #"), std::string::npos) << job.shown();
}

TEST_F(Startup, WebProcessInheritsTheBrowserArgumentsWhenTheVariableWasUnset) {
  Client client(kClient, dir_, without({kVar}));
  pid_t web = -1;
  ASSERT_TRUE(wait_until([&] { return (web = client.web_process()) > 0; }, 20s))
      << client.step_log();
  EXPECT_EQ(env_of(web, kVar), std::string(kArguments));
}

TEST_F(Startup, EmptyVariableIsKeptEmpty) {
  Client client(kClient, dir_, with(kVar, ""));
  pid_t web = -1;
  ASSERT_TRUE(wait_until([&] { return (web = client.web_process()) > 0; }, 20s))
      << client.step_log();
  EXPECT_EQ(env_of(web, kVar), std::string(""));
  EXPECT_TRUE(client.logged("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS already set by env (kept)"));
  EXPECT_FALSE(
      client.logged("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set (GPU off + sandbox off + CI off)"));
}

TEST_F(Startup, SecondStartLeavesOnlyItsOwnLines) {
  {
    Client first(kClient, dir_, without({kVar}));
    ASSERT_TRUE(wait_until([&] { return has_heartbeat(first, 4); }, 15s)) << first.step_log();
  }
  Client second(kClient, dir_, with(kVar, "--second-run"));
  // The first run never logs "kept", so this waits for the second run's own lines.
  ASSERT_TRUE(wait_until(
      [&] {
        return second.logged("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS already set by env (kept)") &&
               has_heartbeat(second, 1);
      },
      15s))
      << second.step_log();
  second.stop();

  std::vector<std::string> lines = second.step_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("=== Norvo POS boot === log at ", 0), 0u) << lines[0];
  int banners = 0;
  for (const auto& line : lines) banners += line.rfind("=== Norvo POS boot ===", 0) == 0;
  EXPECT_EQ(banners, 1);
  EXPECT_FALSE(
      second.logged("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set (GPU off + sandbox off + CI off)"));
  std::vector<unsigned long> beats = heartbeats(second);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i], i + 1);
}

TEST_F(Startup, NoDisplayEndsWithStatus101AndTheCrashLog) {
  Client client(kClient, dir_, without({"DISPLAY", "WAYLAND_DISPLAY"}));
  std::optional<int> status = client.wait_exit(30s);
  ASSERT_TRUE(status) << "the client did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 101);

  std::string crash = read_file(client.crash_log_path());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(crash, m,
                               std::regex("panic: panicked at ([^\\n]+:[0-9]+:[0-9]+):\\n"
                                          "error while running norvo application: [^\\n]+\\n"
                                          "location: Some\\(\"([^\\n]+)\"\\)\\n")))
      << crash;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_NE(m[1].str().find("run.cpp"), std::string::npos);

  std::vector<std::string> lines = client.step_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "creating norvo::shell::Builder (default) -> starting");
  // Standard error carries the step-log lines only: no report of the fatal error.
  std::string out = client.output();
  EXPECT_EQ(out.find("panicked"), std::string::npos) << out;
  EXPECT_EQ(out.find("error while running"), std::string::npos) << out;
}

// SIGTERM (a session ending, a desktop's quit), SIGINT (Ctrl+C) and SIGHUP (terminal closed) end
// the running client in order: one step-log line, the event loop ends, status 128 + signal.
TEST_F(Startup, EndingSignalsEndTheClientInOrder) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "SIGHUP";
    const auto dir = dir_ / name;
    Client client(kClient, dir);
    ASSERT_TRUE(wait_until([&] { return client.logged("setup() returning Ok"); }, 30s))
        << name << "\n"
        << client.step_log();
    ASSERT_EQ(::kill(client.pid(), signo), 0);
    const std::optional<int> status = client.wait_exit(10s);
    ASSERT_TRUE(status) << name << ": the client did not end\n" << client.step_log();
    ASSERT_TRUE(WIFEXITED(*status)) << name << ": ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 128 + signo) << name;
    const std::string line =
        "ending on " + name + " (exit status " + std::to_string(128 + signo) + ")";
    EXPECT_TRUE(client.logged(line)) << name << "\n" << client.step_log();
    // The loop ended by itself: the time limit never had to end the process.
    for (const auto& text : client.step_lines()) {
      EXPECT_EQ(text.find("still running"), std::string::npos) << name << ": " << text;
    }
    EXPECT_FALSE(std::filesystem::exists(client.crash_log_path())) << name;
  }
}

// Figures for the report, not limits: time from exec to the setup step, and memory.
TEST_F(Startup, Figures) {
  Client client(kClient, dir_, without({kVar}));
  std::string setup_line;
  auto first_setup_line = [&] {
    for (const auto& line : client.step_lines()) {
      if (line.rfind("heartbeat", 0) == 0 || line.rfind("=== Norvo", 0) == 0 ||
          line.rfind("os = ", 0) == 0 || line.rfind("WEBVIEW2", 0) == 0 ||
          line.rfind("creating norvo::shell::Builder", 0) == 0 ||
          line.rfind("single instance: ", 0) == 0) {
        continue;
      }
      setup_line = line;
      return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(first_setup_line, 15s)) << client.step_log();
  auto to_loop = std::chrono::steady_clock::now() - client.started();
  wait_until([&] { return has_heartbeat(client, 8); }, 15s);
  std::printf("figure: exec to first setup-step line (\"%s\"): <= %lld ms (50 ms polling)\n",
              setup_line.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(to_loop).count()));
  std::printf("figure: RSS after 4 s: client %ld KiB, client and web processes %ld KiB\n",
              client.rss_kib_of_client(), client.tree_rss_kib());
}

}  // namespace
}  // namespace norvo::e2e
