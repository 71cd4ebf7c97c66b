// The web-storage snapshot on real directories, through dispatch.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/storage.hpp"
#include "fake_app.hpp"
#include "test_support.hpp"

namespace norvo::commands {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using testing::TempDir;

// Each test sends storage commands through dispatch to a FakeApp whose data directory lies in the
// test's own TempDir, then checks the reply and what is left on disk. Replies are flattened to an
// Outcome, so one EXPECT_EQ against ok(...) or fail(...) covers both the flag and the value. Tests
// that need lowered privileges or a process limit run the command in a forked child, whose Outcome
// comes back as JSON through a pipe.
struct Outcome {
  bool ok;
  nlohmann::ordered_json value;
  bool operator==(const Outcome&) const = default;
};

// gtest finds this overload by argument-dependent lookup and prints it when a comparison fails.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.ok ? "ok " : "err ") << o.value.dump();
}

Outcome ok(nlohmann::ordered_json value) {
  return {true, std::move(value)};
}
Outcome fail(std::string text) {
  return {false, std::move(text)};
}

class Storage : public ::testing::Test {
 protected:
  // Two levels below tmp_, neither of which exists at the start, so a test can tell whether
  // missing parents were created and with which modes.
  fs::path data_dir() const { return tmp_.path() / "share" / "com.norvo.pos.app"; }
  fs::path file() const { return data_dir() / "webview_storage_backup.json"; }

  Outcome run(const std::string& command, nlohmann::json payload = nlohmann::json::object(),
              Result<fs::path> dir = fs::path()) {
    // An empty path, the default, stands for data_dir(); a Result holding an error is passed on as
    // it is, so the command runs in an app without a data directory.
    FakeApp app(dir.ok() && dir->empty() ? Result<fs::path>(data_dir()) : dir);
    shell::InvokeCall call;
    call.command = command;
    call.payload = std::move(payload);
    auto reply = dispatch(app, call);
    if (!reply) return fail("not handled");
    return {reply->ok, reply->value};
  }
  Outcome backup(const std::string& text) {
    return run("backup_webview_storage", {{"data", text}});
  }
  Outcome get() { return run("get_webview_storage_backup"); }
  Outcome clear() { return run("clear_webview_storage_backup"); }

  // Reads the disk directly, so a backup can be checked without relying on get.
  std::string content() const {
    auto bytes = testing::read_file_bytes(file());
    return std::string(bytes.begin(), bytes.end());
  }
  // directory_iterator also yields dot files, so leftover temporary files show up here. The order
  // is unspecified: sort before comparing more than one name.
  std::vector<std::string> names_in_data_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir())) names.push_back(e.path().filename());
    return names;
  }

  // Runs `body` in a forked child (as user nobody when we are root, since root ignores modes;
  // the modes used deny the owner too)
  // and returns what it reports.
  static Outcome in_child(bool unprivileged, const std::function<Outcome()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The group must change first: once setuid has given up root, setgid would be refused.
      if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(3);
      }
      // The body works on a copy of the parent's memory, so its changes and any gtest failures
      // recorded in it stay in the child. Only the returned Outcome reaches the test.
      Outcome out = body();
      std::string line = nlohmann::ordered_json{{"ok", out.ok}, {"value", out.value}}.dump();
      ssize_t n = ::write(fds[1], line.data(), line.size());
      ::_exit(n == static_cast<ssize_t>(line.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    // The parent has to close its own write end before this loop, or read would never report end
    // of file. Reading comes before waitpid so that a child blocked on a full pipe cannot deadlock
    // with its parent.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw status is printed on failure: exit code 3, the failed change of user, shows as 3 *
    // 256 = 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (text.empty()) return fail("child reported nothing");
    auto j = nlohmann::ordered_json::parse(text);
    return {j["ok"].get<bool>(), j["value"]};
  }

  TempDir tmp_;
};

TEST_F(Storage, NothingStoredAnswersNullAndCreatesNothing) {
  EXPECT_EQ(get(), ok(nullptr));
  EXPECT_EQ(clear(), ok(nullptr));
  EXPECT_FALSE(fs::exists(tmp_.path() / "share"));
}

TEST_F(Storage, BackupReplacesAndGetReturnsTheLastText) {
  // Each text overwrites the one before. The empty one shows that nothing of "primero" survives,
  // the third that the text need not be JSON, and the fourth that multi-byte, control and quote
  // characters come back unchanged.
  const char* texts[] = {"primero", "", "not json at all {", "ñandú € 𝄞 \u0001 \"x\"\n", "segundo"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(backup(text), ok(nullptr));
    EXPECT_EQ(content(), text);
    EXPECT_EQ(get(), ok(text));
  }
  EXPECT_EQ(names_in_data_dir(), std::vector<std::string>{"webview_storage_backup.json"});
}

TEST_F(Storage, ClearRemovesTheFileAndKeepsTheDirectory) {
  ASSERT_EQ(backup("algo"), ok(nullptr));
  EXPECT_EQ(clear(), ok(nullptr));
  EXPECT_EQ(get(), ok(nullptr));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_EQ(clear(), ok(nullptr));
}

TEST_F(Storage, ModesFollowTheUmask) {
  // The umask belongs to the whole process, so it is restored before the first assertion that can
  // leave the test. With 027, a file asked for as 0666 becomes 0640 and a directory asked for as
  // 0777 becomes 0750.
  mode_t old = ::umask(027);
  auto out = backup("x");
  ::umask(old);
  ASSERT_EQ(out, ok(nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((tmp_.path() / "share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(Storage, InvalidUtf8IsAnErrorAndLeavesTheFile) {
  fs::create_directories(data_dir());
  // 0xC3 opens a two-byte sequence and needs a following byte in 0x80-0xBF; 0x28 is not one.
  testing::write_file_bytes(file(), "ok \xC3\x28");
  EXPECT_EQ(get(), fail("stream did not contain valid UTF-8"));
  EXPECT_EQ(content(), "ok \xC3\x28");
}

TEST_F(Storage, DanglingSymlinkCountsAsNothingStored) {
  fs::create_directories(data_dir());
  fs::create_symlink(tmp_.path() / "gone", file());
  EXPECT_EQ(get(), ok(nullptr));
  EXPECT_EQ(clear(), ok(nullptr));
  // symlink_status looks at the link itself; fs::exists would follow it and report false even if
  // the link were still there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

TEST_F(Storage, DirectoryAtTheFilePlace) {
  fs::create_directories(file());
  EXPECT_EQ(get(), fail("Is a directory (os error 21)"));
  EXPECT_EQ(clear(), fail("Is a directory (os error 21)"));
  EXPECT_EQ(backup("x"), fail("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(file()));
  // The refused backup must not leave a temporary file beside the directory.
  EXPECT_EQ(names_in_data_dir(), std::vector<std::string>{"webview_storage_backup.json"});
}

TEST_F(Storage, FileWhereADirectoryIsNeeded) {
  fs::create_directories(data_dir().parent_path());
  testing::write_file_bytes(data_dir(), "a file");
  // Here the last directory of the path is a regular file, so creating it gives EEXIST. Further
  // down a parent is the file, which gives ENOTDIR instead.
  EXPECT_EQ(backup("x"), fail("File exists (os error 17)"));
  EXPECT_EQ(get(), ok(nullptr));
  EXPECT_EQ(clear(), ok(nullptr));

  fs::remove_all(tmp_.path() / "share");
  testing::write_file_bytes(tmp_.path() / "share", "a file");
  EXPECT_EQ(backup("x"), fail("Not a directory (os error 20)"));
  EXPECT_EQ(get(), ok(nullptr));
}

TEST_F(Storage, UnknownDataDirectoryIsAnError) {
  Result<fs::path> none = err("no se pudo determinar el directorio de datos");
  for (const char* command :
       {"backup_webview_storage", "get_webview_storage_backup", "clear_webview_storage_backup"}) {
    EXPECT_EQ(run(command, {{"data", "x"}}, none),
              fail("no se pudo determinar el directorio de datos"));
  }
}

TEST_F(Storage, PermissionErrorsAreReportedAndNothingIsLost) {
  ASSERT_EQ(backup("anterior"), ok(nullptr));
  const auto read_exec = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(tmp_.path(), fs::perms::all);
  fs::permissions(tmp_.path() / "share", fs::perms::all);
  // Without write permission on the directory no entry can be added or removed, which stops backup
  // and clear; the file's empty mode stops get.
  fs::permissions(data_dir(), read_exec);
  fs::permissions(file(), fs::perms::none);

  EXPECT_EQ(in_child(true, [&] { return backup("nuevo"); }),
            fail("Permission denied (os error 13)"));
  EXPECT_EQ(in_child(true, [&] { return get(); }), fail("Permission denied (os error 13)"));
  EXPECT_EQ(in_child(true, [&] { return clear(); }), fail("Permission denied (os error 13)"));

  // A directory above that cannot be searched: nothing stored, for get and clear alike.
  fs::permissions(tmp_.path() / "share", fs::perms::none);
  EXPECT_EQ(in_child(true, [&] { return get(); }), ok(nullptr));
  EXPECT_EQ(in_child(true, [&] { return clear(); }), ok(nullptr));

  // The parent may not be root, so it needs its own access back before it can read the file and
  // list the directory.
  fs::permissions(tmp_.path() / "share", fs::perms::owner_all);
  fs::permissions(data_dir(), fs::perms::owner_all);
  fs::permissions(file(), fs::perms::owner_read);
  EXPECT_EQ(content(), "anterior");
  EXPECT_EQ(names_in_data_dir(), std::vector<std::string>{"webview_storage_backup.json"});
}

TEST_F(Storage, InterruptedWriteKeepsThePreviousSnapshotWhole) {
  ASSERT_EQ(backup("anterior"), ok(nullptr));
  const std::string big(100000, 'z');
  auto out = in_child(false, [&] {
    // By default SIGXFSZ kills the process; when ignored, the write past 4096 bytes fails with
    // EFBIG, which the command can report. Both settings end with the child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return backup(big);
  });
  EXPECT_EQ(out, fail("File too large (os error 27)"));
  EXPECT_EQ(get(), ok("anterior"));
  EXPECT_EQ(names_in_data_dir(), std::vector<std::string>{"webview_storage_backup.json"});
}

TEST_F(Storage, TemporaryFilesOfDeadWritersAreRemovedOnTheNextBackup) {
  ASSERT_EQ(backup("anterior"), ok(nullptr));
  // Once the child has been reaped, its pid names no running process, which makes it a believable
  // dead writer.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The pid follows the target's name, and it is the only part that matters here: the file with
  // the reaped pid must go, the one with this process's pid must stay.
  const std::string dead = ".webview_storage_backup.json." + std::to_string(gone) + ".1.00ab.tmp";
  const std::string live =
      ".webview_storage_backup.json." + std::to_string(::getpid()) + ".7.00cd.tmp";
  testing::write_file_bytes(data_dir() / dead, "half a snapshot");
  testing::write_file_bytes(data_dir() / live, "being written");
  testing::write_file_bytes(data_dir() / "other.tmp", "not ours");

  ASSERT_EQ(backup("nuevo"), ok(nullptr));
  auto names = names_in_data_dir();
  std::sort(names.begin(), names.end());
  // This is byte order: '.' sorts before 'o', and 'o' before 'w'.
  EXPECT_EQ(names, (std::vector<std::string>{live, "other.tmp", "webview_storage_backup.json"}));
  EXPECT_EQ(content(), "nuevo");
}

}  // namespace
}  // namespace norvo::commands
