#include "lib/crash.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.hpp"
#include "lib/step_log.hpp"
#include "lib/threads.hpp"

namespace norvo {
namespace {

using test::read_file;
using test::ScopedTmpdir;

std::string crash_log(const ScopedTmpdir& tmp) {
  return read_file(tmp.file("norvo-pos-crash.log"));
}

// fail() calls fatal() on the line kFailLine, two lines below this one.
const unsigned kFailLine = std::source_location::current().line() + 2;
[[noreturn]] void fail(const char* message) {
  fatal(message);
}

// The start of a crash log raised by fail(): "panic: panicked at FILE:LINE:".
std::string fail_prefix() {
  return "panic: panicked at " + std::string(__FILE__) + ":" + std::to_string(kFailLine) + ":";
}

TEST(CrashLogText, MessageFollowsTheLocationAndTheLocationIsRepeatedQuoted) {
  EXPECT_EQ(crash_log_text(std::string("boom"), "src/lib/run.cpp", 42, 7),
            "panic: panicked at src/lib/run.cpp:42:7:\nboom\nlocation: "
            "Some(\"src/lib/run.cpp:42:7\")\n");
  EXPECT_EQ(crash_log_text(std::string("two\nlines"), "a.cpp", 1, 2),
            "panic: panicked at a.cpp:1:2:\ntwo\nlines\nlocation: Some(\"a.cpp:1:2\")\n");
  EXPECT_EQ(crash_log_text(std::string(""), "a.cpp", 1, 2),
            "panic: panicked at a.cpp:1:2:\n\nlocation: Some(\"a.cpp:1:2\")\n");
}

TEST(CrashLogText, NoTextMessageEndsTheFirstLineAtTheLocation) {
  EXPECT_EQ(crash_log_text(std::nullopt, "a.cpp", 10, 3),
            "panic: panicked at a.cpp:10:3\nlocation: Some(\"a.cpp:10:3\")\n");
}

TEST(CrashLogText, LocationIsEscapedInItsQuotedForm) {
  EXPECT_EQ(
      crash_log_text(std::nullopt, "dir\\we\"ird.cpp", 1, 1),
      "panic: panicked at dir\\we\"ird.cpp:1:1\nlocation: Some(\"dir\\\\we\\\"ird.cpp:1:1\")\n");
}

TEST(CrashLog, SecondCrashReplacesTheFirstInAPrivateFile) {
  ScopedTmpdir tmp;
  // An existing log readable by everyone is replaced by a private one.
  std::ofstream(tmp.file("norvo-pos-crash.log")) << "old";
  ::chmod(tmp.file("norvo-pos-crash.log").c_str(), 0644);
  mode_t old = ::umask(0);
  write_crash_log(std::string("first failure with a long message"), "x.cpp", 1, 1);
  write_crash_log(std::string("second"), "y.cpp", 2, 2);
  ::umask(old);
  EXPECT_EQ(crash_log(tmp), crash_log_text(std::string("second"), "y.cpp", 2, 2));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("norvo-pos-crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left beside the log";
}

// Another local user plants a link at the log's place: the crash log replaces the link and the
// file it pointed at keeps its content, on the normal path and in the signal handler.
TEST(CrashLog, SymbolicLinkAtItsPlaceIsReplacedNotFollowed) {
  ScopedTmpdir tmp;
  test::TempDir victim_dir;
  const auto victim = victim_dir.path() / "chosen-file";
  std::ofstream(victim) << "precious";
  const auto log = tmp.file("norvo-pos-crash.log");

  std::filesystem::create_symlink(victim, log);
  write_crash_log(std::string("planted"), "x.cpp", 1, 1);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(log));
  EXPECT_EQ(crash_log(tmp), crash_log_text(std::string("planted"), "x.cpp", 1, 1));

  std::filesystem::remove(log);
  std::filesystem::create_symlink(victim, log);
  EXPECT_EXIT(
      {
        install_crash_hook();
        ::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(log));
  EXPECT_EQ(crash_log(tmp),
            crash_log_text(std::string("fatal signal 6 (SIGABRT)"), kUnknownFile, 0, 0));
}

// With TMPDIR unset the signal handler finds the same directory as the normal path.
TEST(CrashLog, SignalHandlerUsesTheRuntimeDirectoryWhenTmpdirIsUnset) {
  test::TempDir runtime;
  ::unsetenv("TMPDIR");
  const auto saved = get_env("XDG_RUNTIME_DIR");
  ASSERT_TRUE(set_env("XDG_RUNTIME_DIR", runtime.path().string()).ok());
  EXPECT_EXIT(
      {
        install_crash_hook();
        ::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  if (saved) {
    ASSERT_TRUE(set_env("XDG_RUNTIME_DIR", *saved).ok());
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  EXPECT_EQ(read_file(runtime.path() / "norvo-pos-crash.log"),
            crash_log_text(std::string("fatal signal 7 (SIGBUS)"), kUnknownFile, 0, 0));
}

// A shared /tmp-like directory (sticky, writable by all) where another user planted a crash log
// with forged text. A process of a third, unprivileged user crashes: the planted file cannot be
// replaced (the sticky bit), so the crash goes to that user's private folder and one line on
// standard error names it; when even that folder is taken, the line says the crash was not
// written. The real fatal-error and signal paths, each in a child process.
TEST(CrashLog, AnotherUsersFileAtItsPlaceSendsTheCrashToAPrivateFolderNamedOnStderr) {
  if (::geteuid() != 0) GTEST_SKIP() << "making other users' files needs root";
  constexpr uid_t kPlanter = 65534;
  constexpr uid_t kCashier = 65533;
  enum class Way { fatal_error, signal, folder_taken };
  for (Way way : {Way::fatal_error, Way::signal, Way::folder_taken}) {
    SCOPED_TRACE(static_cast<int>(way));
    test::TempDir shared;
    ::chmod(shared.path().c_str(), 01777);
    const auto planted = shared.path() / "norvo-pos-crash.log";
    std::ofstream(planted) << "panic: forged\n";
    ASSERT_EQ(::chown(planted.c_str(), kPlanter, kPlanter), 0);
    ::chmod(planted.c_str(), 0644);
    const auto own = shared.path() / ("norvo-pos-" + std::to_string(kCashier));
    if (way == Way::folder_taken) {
      std::filesystem::create_directory(own);
      ::chmod(own.c_str(), 0777);
      ASSERT_EQ(::chown(own.c_str(), kPlanter, kPlanter), 0);
    }
    const std::string dir = shared.path().string();
    auto crash_as_cashier = [&] {
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("TMPDIR", dir.c_str(), 1);
      if (::setgid(kCashier) != 0 || ::setuid(kCashier) != 0) std::_Exit(99);
      install_crash_hook();
      if (way == Way::signal) ::raise(SIGSEGV);
      guarded_main([]() -> int { fail("the real failure"); });
    };
    const std::string said = way == Way::folder_taken
                                 ? "crash log not written: no private folder of this user could "
                                   "take it \\(" +
                                       dir + "/norvo-pos-crash.log belongs to another user\\)"
                                 : "crash log written to " + own.string() +
                                       "/norvo-pos-crash.log \\(" + dir +
                                       "/norvo-pos-crash.log belongs to another user\\)";
    if (way == Way::signal) {
      EXPECT_EXIT(crash_as_cashier(), ::testing::KilledBySignal(SIGSEGV), said);
    } else {
      EXPECT_EXIT(crash_as_cashier(), ::testing::ExitedWithCode(101), said);
    }
    EXPECT_EQ(read_file(planted), "panic: forged\n");
    const std::string written = read_file(own / "norvo-pos-crash.log");
    switch (way) {
      case Way::fatal_error:
        EXPECT_EQ(written.rfind(fail_prefix(), 0), 0u) << written;
        EXPECT_NE(written.find("the real failure"), std::string::npos) << written;
        break;
      case Way::signal:
        EXPECT_EQ(written,
                  crash_log_text(std::string("fatal signal 11 (SIGSEGV)"), kUnknownFile, 0, 0));
        break;
      case Way::folder_taken:
        EXPECT_EQ(written, "");
        break;
    }
  }
}

TEST(CrashLog, UnwritableDirectoryIsIgnored) {
  test::TempDir dir;
  ASSERT_TRUE(set_env("TMPDIR", (dir.path() / "missing").string()).ok());
  write_crash_log(std::string("lost"), "x.cpp", 1, 1);  // must neither throw nor crash
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(RecordCurrentException, FatalErrorCarriesItsMessageAndSourceLocation) {
  ScopedTmpdir tmp;
  try {
    fail("failed to spawn thread: Resource temporarily unavailable (os error 11)");
  } catch (...) {
    record_current_exception();
  }
  std::string log = crash_log(tmp);
  EXPECT_EQ(log.rfind(fail_prefix(), 0), 0u) << log;
  EXPECT_NE(log.find(":\nfailed to spawn thread: Resource temporarily unavailable (os error 11)\n"
                     "location: Some(\""),
            std::string::npos)
      << log;
}

TEST(RecordCurrentException, ForeignExceptionsUseTheUnknownLocation) {
  ScopedTmpdir tmp;
  try {
    throw std::runtime_error("bad things");
  } catch (...) {
    record_current_exception();
  }
  EXPECT_EQ(crash_log(tmp), crash_log_text(std::string("bad things"), kUnknownFile, 0, 0));
  try {
    throw 42;
  } catch (...) {
    record_current_exception();
  }
  EXPECT_EQ(crash_log(tmp), crash_log_text(std::nullopt, kUnknownFile, 0, 0));
}

TEST(GuardedThreadBody, FatalErrorEndsOnlyThatThread) {
  ScopedTmpdir tmp;
  bool completed = true;
  bool after_fatal = false;
  std::thread worker([&] {
    completed = guarded_thread_body([&] {
      fatal("inside the worker");
      after_fatal = true;
    });
  });
  worker.join();
  EXPECT_FALSE(completed);
  EXPECT_FALSE(after_fatal);
  EXPECT_NE(crash_log(tmp).find(":\ninside the worker\nlocation: Some(\""), std::string::npos);
  EXPECT_TRUE(guarded_thread_body([] {}));
}

// Death tests in the default "fast" style: the forked child inherits TMPDIR from the parent.
class CrashInChild : public ::testing::Test {
 protected:
  ScopedTmpdir tmp_;
};

// A fatal signal writes the crash log without allocating, then the child dies by that signal;
// nothing is reported on standard error.
TEST_F(CrashInChild, FatalSignalWritesTheCrashLogAndReRaises) {
  // SIGILL and SIGTRAP: how the web engine ends the process on a failed allocation.
  const std::pair<int, const char*> signals[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"},
                                                 {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
                                                 {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}};
  for (const auto& [sig, name] : signals) {
    EXPECT_EXIT(
        {
          install_crash_hook();
          ::raise(sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "^$");
    EXPECT_EQ(crash_log(tmp_),
              crash_log_text("fatal signal " + std::to_string(sig) + " (" + name + ")",
                             kUnknownFile, 0, 0));
    std::filesystem::remove(tmp_.file("norvo-pos-crash.log"));
  }
}

TEST_F(CrashInChild, RealInvalidAccessIsRecorded) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        // An unmapped page rather than nullptr, which the sanitizer build reports first.
        volatile int* volatile nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
        *nowhere = 1;
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(crash_log(tmp_),
            crash_log_text(std::string("fatal signal 11 (SIGSEGV)"), kUnknownFile, 0, 0));
}

TEST_F(CrashInChild, UncaughtFatalErrorExits101WithTheCrashLog) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        // Nothing catches it: the death-test harness would, so it leaves through noexcept.
        []() noexcept { fail("Failed to setup app: no main window"); }();
      },
      ::testing::ExitedWithCode(101), "^$");
  std::string log = crash_log(tmp_);
  EXPECT_EQ(log.rfind(fail_prefix(), 0), 0u) << log;
  EXPECT_NE(log.find(":\nFailed to setup app: no main window\nlocation: Some(\""),
            std::string::npos)
      << log;
}

TEST_F(CrashInChild, TerminateWithoutExceptionHasNoMessage) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "^$");
  EXPECT_EQ(crash_log(tmp_), crash_log_text(std::nullopt, kUnknownFile, 0, 0));
}

TEST_F(CrashInChild, UncaughtForeignExceptionOnAnotherThreadKeepsItsText) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread([] { throw std::runtime_error("worker exploded"); }).join();
      },
      ::testing::ExitedWithCode(101), "^$");
  EXPECT_EQ(crash_log(tmp_), crash_log_text(std::string("worker exploded"), kUnknownFile, 0, 0));
}

TEST_F(CrashInChild, GuardedMainExits101AfterTheCrashLog) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::_Exit(guarded_main([]() -> int { fatal("main failed"); }));
      },
      ::testing::ExitedWithCode(101), "^$");
  EXPECT_NE(crash_log(tmp_).find(":\nmain failed\nlocation: Some(\""), std::string::npos);
  EXPECT_EQ(guarded_main([] { return 7; }), 7);
}

TEST_F(CrashInChild, TwoCrashesInARowKeepOnlyTheSecond) {
  for (const char* message : {"the first, much longer crash message", "second"}) {
    EXPECT_EXIT(
        {
          install_crash_hook();
          std::_Exit(guarded_main([message]() -> int { fatal(message); }));
        },
        ::testing::ExitedWithCode(101), "^$");
  }
  std::string log = crash_log(tmp_);
  EXPECT_EQ(log.find("first"), std::string::npos) << log;
  EXPECT_NE(log.find(":\nsecond\nlocation: Some(\""), std::string::npos) << log;
}

// Recurses until the stack is gone; the frame stays live across the call so it cannot be folded.
volatile bool g_stop_recursing = false;
[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_stop_recursing) return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

// A stack overflow leaves no stack for the handler: it runs on the alternate one, on the main
// thread and on threads we start.
TEST_F(CrashInChild, StackOverflowWritesTheCrashLog) {
  const std::string expected =
      crash_log_text(std::string("fatal signal 11 (SIGSEGV)"), kUnknownFile, 0, 0);
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::_Exit(overflow_stack(0));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(crash_log(tmp_), expected);
  std::filesystem::remove(tmp_.file("norvo-pos-crash.log"));

  EXPECT_EXIT(
      {
        install_crash_hook();
        auto joined = run_joined_thread("deep", 256 * 1024, [] { overflow_stack(0); });
        std::_Exit(joined.ok() ? 0 : 3);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(crash_log(tmp_), expected);
}

// A library's handler installed over the hook that passes the signals it does not want on to the
// hook, as the web engine's does: a signal sent to the process (kill -SEGV) still ends it, with
// the crash log. (It once went round between the two handlers for ever, the process hung.)
void chain_to_previous(int sig, siginfo_t* info, void* context);
struct sigaction g_previous {};
void chain_to_previous(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  }
}

TEST_F(CrashInChild, SignalSentThroughALibraryHandlerThatCallsTheHookEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        struct sigaction chaining {};
        chaining.sa_sigaction = &chain_to_previous;
        chaining.sa_flags = SA_SIGINFO;
        ::sigemptyset(&chaining.sa_mask);
        ::sigaction(SIGSEGV, &chaining, &g_previous);
        ::alarm(5);  // Ends the child (by SIGALRM) if the signal goes round for ever.
        ::kill(::getpid(), SIGSEGV);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "^$");
  EXPECT_EQ(crash_log(tmp_),
            crash_log_text(std::string("fatal signal 11 (SIGSEGV)"), kUnknownFile, 0, 0));
}

// A library that installs its own handler later (as web engines do) loses to the re-check.
TEST_F(CrashInChild, ReplacedHandlerIsPutBackAndNamed) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        if (!reinstall_crash_hook_if_replaced().empty()) std::_Exit(3);
        ::signal(SIGSEGV, SIG_DFL);
        struct sigaction no_stack {};
        ::sigaction(SIGBUS, nullptr, &no_stack);
        no_stack.sa_flags &= ~SA_ONSTACK;
        ::sigaction(SIGBUS, &no_stack, nullptr);
        if (reinstall_crash_hook_if_replaced() != std::vector<std::string>{"SIGSEGV", "SIGBUS"})
          std::_Exit(4);
        if (!reinstall_crash_hook_if_replaced().empty()) std::_Exit(5);
        ::raise(SIGSEGV);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "^$");
  EXPECT_EQ(crash_log(tmp_),
            crash_log_text(std::string("fatal signal 11 (SIGSEGV)"), kUnknownFile, 0, 0));
}

}  // namespace
}  // namespace norvo
