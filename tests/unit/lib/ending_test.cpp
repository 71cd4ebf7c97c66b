// What the client does when SIGTERM, SIGINT or SIGHUP asks it to end: the decision with an
// injected event loop and clock limit, and the real signals caught in a child process.

#include "lib/ending.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ranges>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"

namespace norvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What an ending asked of the event loop and of the process, recorded from any thread. Held by
// shared_ptr: a time limit left running may fire after its test has ended.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> exit_requests;
  std::vector<int> ended_now;
  std::chrono::steady_clock::time_point ended_at;

  std::function<void(int)> exit_request() {
    // The copied shared_ptr keeps the recorder alive for as long as the callback exists, so a late
    // call still finds the mutex and vectors. It needs the recorder to be owned by a shared_ptr
    // already: shared_from_this() on a plain object throws.
    return [self = shared_from_this()](int status) {
      const std::lock_guard lock(self->mutex);
      self->exit_requests.push_back(status);
      self->changed.notify_all();
    };
  }
  std::function<void(int)> end_now() {
    return [self = shared_from_this()](int status) {
      const std::lock_guard lock(self->mutex);
      self->ended_now.push_back(status);
      // Taken inside the callback, so the measured end does not include the time the waiting test
      // needs to wake up.
      self->ended_at = std::chrono::steady_clock::now();
      self->changed.notify_all();
    };
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock before any waiting, so an end recorded earlier
    // returns true at once and no notification can be missed. False means the limit passed with
    // nothing recorded.
    return changed.wait_for(lock, limit, [this] { return !ended_now.empty(); });
  }
};

// Reduces the log to its messages by dropping all up to and including the first "] " of a line.
// Lines without that mark are skipped, among them the empty piece after the last newline.
std::vector<std::string> step_texts(const test::ScopedTmpdir& tmp) {
  std::vector<std::string> out;
  for (const auto& line :
       test::read_file(tmp.file("norvo-pos-debug.log")) | std::views::split('\n')) {
    std::string text(line.begin(), line.end());
    const auto close = text.find("] ");
    if (close != std::string::npos) out.push_back(text.substr(close + 2));
  }
  return out;
}

TEST(Ending, SignalNamesAndExitStatuses) {
  struct Case {
    int signo;
    const char* name;
    int status;
  };
  // The status is 128 plus the signal number, as shells report it: SIGTERM is 15, so 143; SIGINT
  // is 2, so 130. SIGUSR1 stands for the signals without a name of their own, which are shown by
  // number.
  for (const Case& c : {Case{SIGTERM, "SIGTERM", 143}, Case{SIGINT, "SIGINT", 130},
                        Case{SIGHUP, "SIGHUP", 129}, Case{SIGUSR1, "signal 10", 138}}) {
    EXPECT_EQ(signal_name(c.signo), c.name);
    EXPECT_EQ(ending_exit_status(c.signo), c.status) << c.name;
  }
}

TEST(Ending, FirstSignalLogsStopsJobsAndEndsTheLoopThenTheLimitEndsTheProcess) {
  test::ScopedTmpdir tmp;
  const auto recorder = std::make_shared<Recorder>();
  Recorder& rec = *recorder;
  // The recorder's end_now takes the place of really ending the process, which would take the test
  // run with it.
  ClientEnding ending({.limit = 100ms, .end_now = rec.end_now()});
  ending.attach(rec.exit_request());
  const std::stop_token jobs = ending.jobs();
  std::atomic<int> job_stops{0};
  // Runs on the thread that requests the stop, before that request returns, so the count can be
  // checked straight after on_signal. The counter is declared first and so outlives the
  // registration.
  const std::stop_callback job(jobs, [&] { ++job_stops; });
  EXPECT_FALSE(jobs.stop_requested());

  ending.on_signal(SIGTERM);
  EXPECT_TRUE(jobs.stop_requested());
  EXPECT_EQ(job_stops, 1);
  {
    // The time limit calls end_now from another thread, so the vectors are read only under the
    // lock.
    const std::lock_guard lock(rec.mutex);
    EXPECT_THAT(rec.exit_requests, ElementsAre(143));
    EXPECT_TRUE(rec.ended_now.empty());  // the loop gets its chance first
  }
  // More signals while ending change nothing.
  ending.on_signal(SIGINT);
  ending.on_signal(SIGTERM);

  // Returns as soon as the 100 ms limit has fired; the 5 s only bound a failing run.
  ASSERT_TRUE(rec.wait_ended(5s));
  const std::lock_guard lock(rec.mutex);
  EXPECT_THAT(rec.exit_requests, ElementsAre(143));
  EXPECT_THAT(rec.ended_now, ElementsAre(143));
  EXPECT_EQ(job_stops, 1);
  EXPECT_THAT(step_texts(tmp), ElementsAre("ending on SIGTERM (exit status 143)",
                                           "still running 100 ms after SIGTERM: ending now (exit "
                                           "status 143)"));
}

TEST(Ending, SignalBeforeTheLoopExistsEndsItAsSoonAsItIsAttached) {
  test::ScopedTmpdir tmp;
  const auto recorder = std::make_shared<Recorder>();
  Recorder& rec = *recorder;
  // An hour keeps the limit from firing during the test, so the recorded request can only come
  // from attach().
  ClientEnding ending({.limit = std::chrono::hours(1), .end_now = rec.end_now()});
  ending.on_signal(SIGHUP);
  EXPECT_TRUE(ending.jobs().stop_requested());
  // The status is kept until there is a loop to tell. It has to be passed on within attach()
  // itself, since the check below does not wait.
  ending.attach(rec.exit_request());
  const std::lock_guard lock(rec.mutex);
  EXPECT_THAT(rec.exit_requests, ElementsAre(129));
  EXPECT_THAT(step_texts(tmp), ElementsAre("ending on SIGHUP (exit status 129)"));
}

// Slow on purpose (5 s): the real limit of an orderly end.
TEST(Ending, DefaultLimitIsFiveSeconds) {
  test::ScopedTmpdir tmp;
  const auto recorder = std::make_shared<Recorder>();
  Recorder& rec = *recorder;
  // No limit is given, so the default applies. No loop is attached either, which leaves the limit
  // as the only way to an end.
  ClientEnding ending({.end_now = rec.end_now()});
  // Read before the signal, so the measured span can't come out shorter than the limit itself.
  const auto start = std::chrono::steady_clock::now();
  ending.on_signal(SIGINT);
  ASSERT_TRUE(rec.wait_ended(30s));
  const std::lock_guard lock(rec.mutex);
  EXPECT_GE(rec.ended_at - start, 5000ms);
  EXPECT_THAT(rec.ended_now, ElementsAre(130));
}

// The handlers are process-wide and installed once: each case runs in a child of its own.
TEST(EndingSignals, RealSignalsReachTheWatcherThreadInOrder) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed gtest check in the child would not reach the parent, so each failure has its own
    // exit code, from 10 to 14. _exit also skips the destructors and exit handlers copied from the
    // test process.
    if (child == 0) {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<int> seen;
      const pthread_t main_thread = ::pthread_self();
      pthread_t watcher{};
      auto watched = watch_ending_signals([&](int s) {
        const std::lock_guard lock(mutex);
        watcher = ::pthread_self();
        seen.push_back(s);
        changed.notify_all();
      });
      if (!watched) ::_exit(10);
      if (watch_ending_signals([](int) {}).ok()) ::_exit(11);  // once per process
      ::raise(signo);
      ::kill(::getpid(), SIGHUP);
      std::unique_lock lock(mutex);
      // In the SIGHUP round the same signal is sent twice, and both must be counted. raise()
      // returns only after the handler has run, so the second does not merge with the first.
      if (!changed.wait_for(lock, 10s, [&] { return seen.size() == 2; })) ::_exit(12);
      if (seen[0] != signo || seen[1] != SIGHUP) ::_exit(13);
      if (::pthread_equal(watcher, main_thread)) ::_exit(14);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when the signal killed the child by its default action, which means that no handler
    // was in place.
    EXPECT_TRUE(WIFEXITED(status)) << signal_name(signo) << " ended the child: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << signal_name(signo);
  }
}

}  // namespace
}  // namespace norvo
