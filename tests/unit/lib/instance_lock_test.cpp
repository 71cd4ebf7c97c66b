// The per-user lock and socket that keep one client per user when there is no session bus.
#include "lib/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "files.hpp"

namespace norvo {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr const char* kName = "com.example.till";

TEST(InstanceLock, FirstClaimListensAndASecondOneReachesIt) {
  TempDir dir;
  auto first = claim_instance_lock(dir.path(), kName);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->first);
  EXPECT_EQ(accept_launches(first->listener), 0);

  auto second = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->first);
  EXPECT_FALSE(second->lock.valid()) << "a second launch must not keep the lock file open";
  auto third = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(third->first);
  EXPECT_EQ(accept_launches(first->listener), 2);
  EXPECT_EQ(accept_launches(first->listener), 0);
}

TEST(InstanceLock, TheLockEndsWithItsHolder) {
  TempDir dir;
  {
    auto first = claim_instance_lock(dir.path(), kName);
    ASSERT_TRUE(first.ok() && first->first);
  }
  auto next = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->first);
}

TEST(InstanceLock, AClientKilledLeavesNothingThatBlocksTheNextStart) {
  TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = claim_instance_lock(dir.path(), kName);
    ::_exit(claim.ok() && claim->first ? 0 : 1);  // the socket file stays, as after SIGKILL
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / (std::string(kName) + ".sock")));
  auto next = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->first);
  auto later = claim_instance_lock(dir.path(), kName, 200ms);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_FALSE(later->first) << "the new client's socket must answer";
}

TEST(InstanceLock, AHolderThatNeverAnswersIsAnErrorAfterTheLimit) {
  TempDir dir;
  auto first = claim_instance_lock(dir.path(), kName);
  ASSERT_TRUE(first.ok() && first->first);
  // The holder still has its lock but its socket is gone (deleted by hand, say).
  std::filesystem::remove(first->socket_path);
  const auto start = std::chrono::steady_clock::now();
  auto second = claim_instance_lock(dir.path(), kName, 300ms);
  ASSERT_FALSE(second.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_NE(second.error().find("does not answer"), std::string::npos) << second.error();
}

TEST(InstanceLock, ASocketPathTooLongIsAnError) {
  TempDir dir;
  const auto deep = dir.path() / std::string(100, 'd');
  std::filesystem::create_directories(deep);
  auto claim = claim_instance_lock(deep, kName);
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().find("too long"), std::string::npos) << claim.error();
}

struct DirCase {
  const char* name;
  std::filesystem::perms mode;
  bool symlink;
  bool usable;
};

class InstanceDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(InstanceDir, RuntimeDirectoryOfThisUserOrAPrivateOne) {
  const DirCase& c = GetParam();
  TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::permissions(real, c.mode);
  const auto runtime = c.symlink ? dir.path() / "link" : real;
  if (c.symlink) std::filesystem::create_directory_symlink(real, runtime);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  // A name of this process only: runs in parallel never share the fallback directory.
  const std::string name = "com.example.till" + std::to_string(::getpid());
  const auto fallback = std::filesystem::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
  auto found = instance_dir(name);
  ::unsetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  const bool made = ::lstat(fallback.c_str(), &st) == 0;
  std::error_code ignored;
  std::filesystem::remove(fallback, ignored);
  ASSERT_TRUE(found.ok()) << found.error();
  if (c.usable) {
    EXPECT_EQ(*found, runtime);
    EXPECT_FALSE(made);
  } else {
    // Not this user's runtime directory: a private one of our own instead.
    EXPECT_EQ(*found, fallback);
    ASSERT_TRUE(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceDir,
    ::testing::Values(DirCase{"private", std::filesystem::perms::owner_all, false, true},
                      DirCase{"open_to_others", std::filesystem::perms::all, false, false},
                      DirCase{"symlink", std::filesystem::perms::owner_all, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceDir, APrivateDirectoryOpenToOthersIsRefused) {
  // The fallback directory is ours alone; one left open to others is not used.
  const std::string name = "com.example.open" + std::to_string(::getpid());
  const auto dir = std::filesystem::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ::unsetenv("XDG_RUNTIME_DIR");
  auto found = instance_dir(name);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().find("can be entered by other users"), std::string::npos)
      << found.error();
}

}  // namespace
}  // namespace norvo
