#include "lib/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "files.hpp"
#include "lib/crash.hpp"

namespace norvo {
namespace {

TEST(RunJoinedThread, BodyRunsOnANamedThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  std::string name;
  bool other_thread = false;
  auto caller = std::this_thread::get_id();
  auto done = run_joined_thread("app-config", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
    other_thread = std::this_thread::get_id() != caller;
  });
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "app-config");
  EXPECT_TRUE(other_thread);
}

TEST(RunJoinedThread, FatalErrorInTheBodyIsRecordedAndReported) {
  test::ScopedTmpdir tmp;
  auto done =
      run_joined_thread("app-config", 8 * 1024 * 1024, [] { fatal("configuration broken"); });
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_NE(test::read_file(tmp.file("norvo-pos-crash.log")).find(":\nconfiguration broken\n"),
            std::string::npos);
}

TEST(RunJoinedThread, ImpossibleStackSizeIsAnErrorWithTheSystemText) {
  auto done = run_joined_thread("x", 1, [] {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Invalid argument (os error 22)");
}

TEST(SpawnDetachedThread, RunsTheBody) {
  std::atomic<bool> ran = false;
  ASSERT_TRUE(spawn_detached_thread([&ran] { ran = true; }).ok());
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace norvo
