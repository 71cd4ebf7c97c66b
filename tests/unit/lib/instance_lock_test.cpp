// The lock and socket that keep one client per user session when there is no session bus.
#include "lib/instance_lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "files.hpp"

namespace norvo {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The base of the file names: a claim under it puts its socket at "com.example.till.sock" in the
// given directory.
constexpr const char* kName = "com.example.till";

// The first client's main loop, as far as launches go: answers each one it finds.
class Answerer {
 public:
  // The thread keeps a reference to the listener, so the claim that owns it must outlive this
  // object. The tests declare the Answerer after the claim, and it is therefore destroyed first.
  explicit Answerer(const Fd& listener)
      : thread_([this, &listener] {
          while (!done_) {
            pollfd p{listener.get(), POLLIN, 0};
            // The 20 ms timeout lets the loop look at done_ again when no launch comes; a poll
            // without a limit would make the destructor's join hang.
            if (::poll(&p, 1, 20) > 0) answer_launches(listener, [this] { ++handled_; });
          }
        }) {}
  // The flag has to be set before the join, or the loop would not end. The join has to finish
  // before the members go, because the thread uses both atomics.
  ~Answerer() {
    done_ = true;
    thread_.join();
  }
  int handled() const { return handled_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> handled_{0};
  // Declared last, so the flag and the counter are initialized before the thread starts to use
  // them.
  std::thread thread_;
};

TEST(InstanceLock, FirstClaimListensAndLaterOnesAreAnsweredOnceHandled) {
  TempDir dir;
  auto first = claim_instance_lock(dir.path(), kName);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->role, LockRole::first);
  // Serves the first claim from a second thread, because the claims below block this one until
  // they are answered.
  Answerer answerer(first->listener);
  for (int i = 0; i < 2; ++i) {
    auto later = claim_instance_lock(dir.path(), kName, 2000ms);
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later->role, LockRole::answered) << later->why;
    EXPECT_FALSE(later->lock.valid()) << "a later launch must not keep the lock file open";
  }
  // Read without waiting: a launch may be told "answered" only after its callback has run, so both
  // are counted by now.
  EXPECT_EQ(answerer.handled(), 2);
}

TEST(InstanceLock, TheLockEndsWithItsHolder) {
  TempDir dir;
  {
    // The claim lives only in this block. Its destructor must free the lock, or the claim below
    // would find a holder and not become first.
    auto first = claim_instance_lock(dir.path(), kName);
    ASSERT_TRUE(first.ok() && first->role == LockRole::first);
  }
  auto next = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->role, LockRole::first);
}

TEST(InstanceLock, AClientKilledLeavesNothingThatBlocksTheNextStart) {
  TempDir dir;
  // The child leaves by _exit, so the claim's destructor does not run and nothing is tidied up, as
  // after a kill.
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = claim_instance_lock(dir.path(), kName);
    ::_exit(claim.ok() && claim->role == LockRole::first ? 0 : 1);  // the socket file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Makes sure the case is real: the dead client's socket file must still be there when the next
  // claim starts.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / (std::string(kName) + ".sock")));
  auto next = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->role, LockRole::first);
  Answerer answerer(next->listener);
  // Being first is not enough. If the path still led to the dead client's socket, this launch
  // would get no answer.
  auto later = claim_instance_lock(dir.path(), kName, 2000ms);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->role, LockRole::answered) << "the new client's socket must answer";
}

// A first client that holds the claim but cannot answer, and 20 launches at once: every one ends
// within the limit without counting as handed over, none hangs in connect().
TEST(InstanceLock, LaunchesToAHolderThatDoesNotAnswerAllEndWithinTheLimit) {
  enum class Holder { stopped_process, never_served, socket_removed, hangs_up };
  struct Case {
    const char* name;
    Holder holder;
    const char* why;
  };
  const Case cases[] = {
      {"stopped process (SIGSTOP)", Holder::stopped_process, "did not answer within 400 ms"},
      {"listener never served (busy)", Holder::never_served, "did not answer within 400 ms"},
      {"socket file removed", Holder::socket_removed, "did not answer within 400 ms"},
      {"closes launches unanswered", Holder::hangs_up, "closed the launch without answering"},
  };
  constexpr auto kLimit = 400ms;
  constexpr int kLaunches = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    pid_t holder = -1;
    // Keeps the claim alive while the launches run, in the three cases where this process is the
    // holder. It stays empty for the stopped process, whose claim lives in the child.
    std::optional<InstanceLock> held;
    std::atomic<bool> done{false};
    std::thread hanger;
    if (c.holder == Holder::stopped_process) {
      // Carries one byte from the child once its claim is made. Stopping the child before that
      // could leave the launches without a holder, and one of them would become first.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      holder = ::fork();
      if (holder == 0) {
        auto claim = claim_instance_lock(dir.path(), kName);
        const char r = claim.ok() && claim->role == LockRole::first ? 1 : 0;
        [[maybe_unused]] auto n = ::write(ready[1], &r, 1);
        // Keeps the child, and with it the claim, in place until the SIGKILL at the end of the
        // round.
        for (;;) ::pause();
      }
      char r = 0;
      ASSERT_EQ(::read(ready[0], &r, 1), 1);
      ::close(ready[0]);
      ::close(ready[1]);
      ASSERT_EQ(r, 1);
      // A stopped process keeps its open files, so lock and listening socket remain while nobody
      // accepts or answers.
      ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    } else {
      auto claim = claim_instance_lock(dir.path(), kName);
      ASSERT_TRUE(claim.ok() && claim->role == LockRole::first);
      held.emplace(std::move(*claim));
      // The lock is still held but there is no path left to connect to. The launch must neither
      // take over nor fail with an error; it ends as unanswered.
      if (c.holder == Holder::socket_removed) std::filesystem::remove(held->socket_path);
      if (c.holder == Holder::hangs_up) {
        hanger = std::thread([&] {
          while (!done) {
            // The accepted connection is closed at the end of each round without a byte written,
            // so the launch sees a hang-up and not silence. The short sleep covers rounds with
            // nothing to accept.
            Fd conn(::accept4(held->listener.get(), nullptr, nullptr, 0));
            if (!conn.valid()) std::this_thread::sleep_for(5ms);
          }
        });
      }
    }
    // One start time for all the launches, so the time measured for each also includes its wait
    // for a thread.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<Result<InstanceLock>, std::chrono::nanoseconds>>> launches;
    for (int i = 0; i < kLaunches; ++i) {
      // The async policy gives each launch a thread of its own. With the default policy they could
      // be deferred until get() and run one after another, and the crowd of 20 would never form.
      launches.push_back(std::async(std::launch::async, [&] {
        auto claim = claim_instance_lock(dir.path(), kName, kLimit);
        return std::make_pair(std::move(claim), std::chrono::steady_clock::now() - start);
      }));
    }
    for (auto& launch : launches) {
      // Generous: a connect() without a limit never returns at all.
      ASSERT_EQ(launch.wait_for(20s), std::future_status::ready) << "a launch hangs";
      auto [claim, took] = launch.get();
      ASSERT_TRUE(claim.ok()) << claim.error();
      // The claim itself succeeds: a silent holder is a result with a reason in `why`, not an
      // error.
      EXPECT_EQ(claim->role, LockRole::no_answer);
      EXPECT_NE(claim->why.find(c.why), std::string::npos) << claim->why;
      // 400 ms for the limit and 1500 ms for a loaded machine: each launch must be back in under
      // 1900 ms from the common start.
      EXPECT_LT(took, kLimit + 1500ms);
    }
    // Must come before the join, because the hanger loops until it sees the flag.
    done = true;
    if (hanger.joinable()) hanger.join();
    if (c.holder == Holder::never_served) {
      // Once it serves its launches again, those that gave up are not carried out late.
      EXPECT_EQ(answer_launches(held->listener, [] {}), 0);
    }
    // SIGKILL also ends a stopped process, with no SIGCONT needed. The waitpid then reaps it, so
    // no zombie is left for the next case.
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
}

TEST(InstanceLock, ADirectoryPathLongerThanASocketAddressStillMeets) {
  TempDir dir;
  // Two long names, because a single one may have at most 255 bytes. Together with their slashes
  // they add 182 characters, well over the 108 bytes of sun_path on Linux.
  const auto deep = dir.path() / std::string(120, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(deep);
  ASSERT_GT((deep / kName).string().size(), sizeof(sockaddr_un{}.sun_path));
  auto first = claim_instance_lock(deep, kName);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->role, LockRole::first);
  // The path reported is the full one, however the socket was bound, and the file must really be
  // there. lstat does not follow links, so a symbolic link to a socket would not pass.
  EXPECT_EQ(first->socket_path, deep / (std::string(kName) + ".sock"));
  struct stat st {};
  ASSERT_EQ(::lstat(first->socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  Answerer answerer(first->listener);
  auto later = claim_instance_lock(deep, kName, 2000ms);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->role, LockRole::answered) << later->why;
}

// Argument order: host, login session, audit session, X display, Wayland display. An empty string
// stands for a fact that is not known.
SessionFacts facts(std::string host, std::string session, std::string audit, std::string display,
                   std::string wayland = "") {
  return SessionFacts{std::move(host), std::move(session), std::move(audit), std::move(display),
                      std::move(wayland)};
}

TEST(InstanceName, OnePerLoginSessionElseOnePerDisplayOnEachHost) {
  struct Case {
    const char* name;
    SessionFacts a, b;
    bool meet;
  };
  // The host always counts. With a login session the display is ignored, so session "3" meets
  // itself on :0 and :1; without any session the display decides. Each row differs in one fact
  // only, apart from the row that repeats the same facts.
  const Case cases[] = {
      {"same display", facts("till", "", "", ":0"), facts("till", "", "", ":0"), true},
      {"another display", facts("till", "", "", ":0"), facts("till", "", "", ":1"), false},
      {"another Wayland display", facts("till", "", "", "", "wayland-0"),
       facts("till", "", "", "", "wayland-1"), false},
      {"another host, same display", facts("till-1", "", "", ":0"), facts("till-2", "", "", ":0"),
       false},
      {"same login session, any display", facts("till", "3", "", ":0"),
       facts("till", "3", "", ":1"), true},
      {"another login session (a second seat)", facts("till", "3", "", ":0"),
       facts("till", "4", "", ":0"), false},
      {"another audit session", facts("till", "", "7", ":0"), facts("till", "", "8", ":0"), false},
      {"same session id on another host", facts("till-1", "3", "", ":0"),
       facts("till-2", "3", "", ":0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = instance_name(kName, c.a);
    EXPECT_EQ(a.rfind(std::string(kName) + "-", 0), 0u) << a;
    // 17 is the dash and 16 more characters, so the 16 characters of kName give a name of 33,
    // whatever the length of the facts.
    EXPECT_EQ(a.size(), std::string(kName).size() + 17) << a;
    EXPECT_EQ(a == instance_name(kName, c.b), c.meet);
  }
}

TEST(InstanceName, ADisplayWithItsScreenNumberIsTheSameDisplay) {
  ::setenv("DISPLAY", ":5.0", 1);
  const SessionFacts with_screen = current_session_facts();
  ::setenv("DISPLAY", ":5", 1);
  const SessionFacts plain = current_session_facts();
  // Checked on its own because the names below would be equal for any two displays if the tests
  // run inside a login session.
  EXPECT_EQ(with_screen.display, ":5");
  EXPECT_EQ(instance_name(kName, with_screen), instance_name(kName, plain));
}

// Two displays of one user in one folder: both first. Two launches on one display: they meet.
TEST(InstanceName, ClaimsOnTwoDisplaysAreBothFirstAndOnOneDisplayTheyMeet) {
  TempDir dir;
  auto on = [&](const char* display) {
    return claim_instance_lock(dir.path(), instance_name(kName, facts("till", "", "", display)),
                               2000ms);
  };
  // Both claims stay open to the end of the test, so the later launch on :0 finds two holders in
  // the folder.
  auto zero = on(":0");
  auto one = on(":1");
  ASSERT_TRUE(zero.ok() && one.ok());
  EXPECT_EQ(zero->role, LockRole::first);
  EXPECT_EQ(one->role, LockRole::first);
  // Only the holder of :0 is served. A launch on :0 that went to the other socket would get no
  // answer.
  Answerer answerer(zero->listener);
  auto again = on(":0");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->role, LockRole::answered);
}

// The process environment for instance_dir, put back afterwards.
class DirEnv {
 public:
  // Only variables that were set are saved. Clearing all three first keeps the caller's own
  // directories out of the test; an empty `runtime` leaves XDG_RUNTIME_DIR unset, which is not the
  // same as set to an empty value.
  DirEnv(const std::filesystem::path& home, const std::string& runtime) {
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
    if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~DirEnv() {
    // Everything is cleared before the saved values go back, since a variable that was unset
    // before has no saved value and would otherwise keep the test's one.
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// `mode` is given to the real directory, also when the runtime path is a link to it. `usable`
// tells whether instance_dir should take that path or fall back to the home.
struct DirCase {
  const char* name;
  std::filesystem::perms mode;
  bool symlink;
  bool usable;
};

class InstanceDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(InstanceDir, RuntimeDirectoryOfThisUserOrAPrivateOneInTheHome) {
  const DirCase& c = GetParam();
  TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directory(real);
  // Set explicitly, because the mode a new directory gets depends on the umask of the test run.
  std::filesystem::permissions(real, c.mode);
  const auto runtime = c.symlink ? dir.path() / "link" : real;
  if (c.symlink) std::filesystem::create_directory_symlink(real, runtime);
  const auto home = dir.path() / "home";
  std::filesystem::create_directory(home);
  const std::string name = "com.example.till";
  const auto fallback = home / ".cache" / name;
  // Starts as an error, as the value is needed after the block that holds the changed environment.
  Result<std::filesystem::path> found = err("not run");
  {
    DirEnv env(home, runtime.string());
    found = instance_dir(name);
  }
  ASSERT_TRUE(found.ok()) << found.error();
  struct stat st {};
  // Tells whether the fallback was created. It must not be when the runtime directory is good
  // enough.
  const bool made = ::lstat(fallback.c_str(), &st) == 0;
  if (c.usable) {
    EXPECT_EQ(*found, runtime);
    EXPECT_FALSE(made);
  } else {
    // Not this user's runtime directory: a private one of our own instead.
    EXPECT_EQ(*found, fallback);
    ASSERT_TRUE(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves only the permission bits: 0700 lets the owner in and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// The link points to a directory that would be accepted under its own path, so that case fails
// only for being a link. The names become part of the test names, where gtest takes underscores
// but no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceDir,
    ::testing::Values(DirCase{"private", std::filesystem::perms::owner_all, false, true},
                      DirCase{"open_to_others", std::filesystem::perms::all, false, false},
                      DirCase{"symlink", std::filesystem::perms::owner_all, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceDir, APrivateFolderOpenToOthersIsRefused) {
  TempDir dir;
  const auto place = dir.path() / ".cache" / kName;
  std::filesystem::create_directories(place);
  std::filesystem::permissions(place, std::filesystem::perms::all);
  // Without a runtime directory the folder under the home is the only choice left. It exists
  // already with mode 0777, and the result must be an error, not a quiet use of it.
  DirEnv env(dir.path(), "");
  auto found = instance_dir(kName);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().find("can be entered by other users"), std::string::npos)
      << found.error();
}

// Another user creates, first, the folder in /tmp that a client without a runtime directory once
// used: the guard still holds.
TEST(InstanceDir, AFolderAnotherUserMadeInTmpDoesNotTurnTheGuardOff) {
  const passwd* other = ::getpwnam("norvo-test");
  if (::geteuid() != 0 || other == nullptr) {
    GTEST_SKIP() << "needs root and the user norvo-test (scripts/test adds it)";
  }
  // The process id keeps test runs at the same time apart, and the removal below clears what an
  // earlier run with the same id may have left.
  const std::string name = "com.example.taken" + std::to_string(::getpid());
  const auto taken = std::filesystem::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
  std::filesystem::remove_all(taken);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: after setuid the process is no longer root and may not change
    // its group.
    if (::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0) ::_exit(2);
    ::_exit(::mkdir(taken.c_str(), 0755) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  // Confirms the starting point, a folder that exists and belongs to the other user, before the
  // result is judged.
  ASSERT_EQ(::stat(taken.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, other->pw_uid);

  TempDir home;
  Result<std::filesystem::path> found = err("not run");
  {
    DirEnv env(home.path(), "");
    found = instance_dir(name);
  }
  // Removed before the checks, because a failing ASSERT returns at once and would leave the folder
  // in /tmp.
  std::filesystem::remove_all(taken);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, home.path() / ".cache" / name);
  // Finding a directory is only half of it: two claims there must still meet, the first as holder
  // and the second answered by it.
  auto first = claim_instance_lock(*found, name, 2000ms);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->role, LockRole::first);
  Answerer answerer(first->listener);
  auto later = claim_instance_lock(*found, name, 2000ms);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->role, LockRole::answered);
}

}  // namespace
}  // namespace norvo
