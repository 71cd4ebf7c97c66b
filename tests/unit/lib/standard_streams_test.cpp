#include "lib/standard_streams.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "files.hpp"
#include "lib/step_log.hpp"

namespace norvo {
namespace {

// True when `fd` is open on /dev/null.
bool on_dev_null(int fd) {
  struct stat st {};
  struct stat null {};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
         S_ISCHR(st.st_mode);
}

// Closes the chosen standard streams, runs the fix and exits 0 when every check held, otherwise
// with the number of the failed check.
[[noreturn]] void in_child_with_closed_streams(std::array<bool, 3> closes) {
  // A pipe on a high descriptor shows that an open stream is left as it was.
  int p[2];
  if (::pipe(p) != 0) std::_Exit(10);
  const int kept = ::fcntl(p[1], F_DUPFD, 50);
  for (int fd = 0; fd <= 2; ++fd) {
    if (closes[fd]) {
      ::close(fd);
    } else {
      ::dup2(kept, fd);
    }
  }
  if (!open_closed_standard_streams().ok()) std::_Exit(11);
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) std::_Exit(12 + fd);
    if (closes[fd] != on_dev_null(fd)) std::_Exit(15 + fd);
    if (!closes[fd] && !S_ISFIFO(st.st_mode)) std::_Exit(18 + fd);
  }
  if (closes[0] && (::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) std::_Exit(21);
  if (closes[2] && (::fcntl(2, F_GETFL) & O_ACCMODE) != O_WRONLY) std::_Exit(22);
  // The next file opened no longer takes a standard stream's place.
  const int next = ::open("/dev/null", O_RDONLY);
  std::_Exit(next > 2 ? 0 : 23);
}

// In a child whose standard streams are closed, as some launchers start programs. The child
// reports through its exit status: 0 when every check held, otherwise the number of the check.
TEST(StandardStreams, ClosedOnesAreOpenedOnDevNullAndOpenOnesAreKept) {
  struct Case {
    const char* name;
    bool close0, close1, close2;
  };
  const Case cases[] = {
      {"all closed", true, true, true},          {"only stderr closed", false, false, true},
      {"only stdin closed", true, false, false}, {"stdout and stderr", false, true, true},
      {"none closed", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(in_child_with_closed_streams({c.close0, c.close1, c.close2}),
                ::testing::ExitedWithCode(0), "");
  }
}

// Everything the master side of a pty holds now.
std::string drain(int master) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Standard error on a terminal whose output is stopped (Ctrl-S) or that nobody reads: a thread
// that logs all the time (the heartbeat) and another that logs one step (a navigation) both go
// on, and the step log gets every line.
TEST(StderrCopy, AStoppedOrUnreadTerminalHoldsUpNeitherTheCallersNorTheStepLog) {
  struct Case {
    const char* name;
    bool stop_output;
  };
  for (const Case c : {Case{"output stopped", true}, Case{"never read", false}}) {
    SCOPED_TRACE(c.name);
    test::ScopedTmpdir tmp;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (c.stop_output) {
      ASSERT_EQ(::tcflow(slave, TCOOFF), 0);
    }
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(slave, STDERR_FILENO);

    constexpr int kBeats = 300;  // 300 KiB: far more than a terminal's buffer holds
    std::atomic<int> beats{0};
    auto heartbeat = std::async(std::launch::async, [&] {
      for (int i = 0; i < kBeats; ++i, ++beats) log_step("heartbeat " + std::string(1000, 'h'));
    });
    while (beats < 50 &&
           heartbeat.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    }
    auto navigation = std::async(std::launch::async, [] { log_step("on_navigation -> x"); });
    // Generous bounds: a blocked write never returns at all.
    const bool navigated =
        navigation.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool beat = heartbeat.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::atomic<bool> draining{!navigated || !beat};
    std::thread drainer;
    if (draining) {
      // Let the writers end so that the test reports instead of hanging.
      ::tcflow(slave, TCOON);
      drainer = std::thread([&] {
        while (draining) {
          drain(master);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    navigation.wait();
    heartbeat.wait();
    draining = false;
    if (drainer.joinable()) drainer.join();
    EXPECT_TRUE(navigated) << "log_step waited on standard error";
    EXPECT_TRUE(beat) << "the heartbeat waited on standard error";

    // The terminal's open file, shared with the shell that started us, keeps its flags.
    EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0);
    std::istringstream log(test::read_file(tmp.file("norvo-pos-debug.log")));
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    EXPECT_EQ(lines, kBeats + 1);

    // Once the terminal takes output again, it is told how many lines it missed.
    ::tcflow(slave, TCOON);
    drain(master);
    log_step("resumed");
    const std::string shown = drain(master);
    EXPECT_NE(shown.find(" step-log lines not copied to standard error]"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("] resumed"), std::string::npos) << shown;

    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(slave);
    ::close(master);
  }
}

// The crash hook's form: no state, one descriptor opened and closed per call.
TEST(StderrCopy, SignalSafeWriteTakesWhatATerminalTakesAndNeverWaits) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  const std::size_t open_written = write_stderr_nonblocking("crash log written to x\n");
  ::tcflow(slave, TCOOFF);
  auto stopped = std::async(std::launch::async, [] { return write_stderr_nonblocking("late\n"); });
  const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::tcflow(slave, TCOON);
  const std::size_t stopped_written = stopped.get();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(open_written, 23u);
  EXPECT_TRUE(returned);
  EXPECT_EQ(stopped_written, 0u);
  EXPECT_NE(drain(master).find("crash log written to x"), std::string::npos);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace norvo
