#include "lib/step_log.hpp"

#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "files.hpp"

namespace norvo {
namespace {

using namespace std::chrono;
using test::read_file;
using test::ScopedTmpdir;

TEST(StepLogLine, FormatsTimestampAndKeepsTextUnchanged) {
  EXPECT_EQ(step_log_line(0, "boot"), "[0] boot\n");
  EXPECT_EQ(step_log_line(1734312000123, "a\nb"), "[1734312000123] a\nb\n");
  EXPECT_EQ(step_log_line(18446744073709551615ull, "\"\\"), "[18446744073709551615] \"\\\n");
}

TEST(StepLogLine, MillisecondsDropTheSubMillisecondRemainderAndClampBefore1970) {
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t millis;
  };
  const Case cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(999'999), 0},
      {nanoseconds(1'999'999'999), 1999},
      {seconds(1734312000) + microseconds(123'999), 1734312000123},
      {nanoseconds(-1), 0},
      {-hours(24 * 365), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(millis_since_epoch(system_clock::time_point(c.since_epoch)), c.millis)
        << duration_cast<nanoseconds>(c.since_epoch).count();
  }
}

TEST(StepLog, AppendsTimestampedLinesAndCopiesThemToStderrWithAnEmptyLine) {
  ScopedTmpdir tmp;
  std::uint64_t before = wall_clock_millis();
  test::StderrCapture err;
  log_step("first");
  log_step("two\nlines");
  std::string copied = err.finish();
  std::uint64_t after = wall_clock_millis();

  std::string log = read_file(tmp.file("norvo-pos-debug.log"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, std::regex(R"(\[(\d+)\] first\n\[(\d+)\] two\nlines\n)")))
      << log;
  for (int i : {1, 2}) {
    std::uint64_t stamp = std::stoull(m[i].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  EXPECT_EQ(copied, "[" + m[1].str() + "] first\n\n[" + m[2].str() + "] two\nlines\n\n");
}

TEST(StepLog, NewFileGets0666MinusTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{027}}) {
    ScopedTmpdir tmp;
    mode_t old = ::umask(mask);
    log_step("mode");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("norvo-pos-debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

TEST(StepLog, DeletedFileIsRecreatedStartingWithTheNextLine) {
  ScopedTmpdir tmp;
  log_step("before");
  std::filesystem::remove(tmp.file("norvo-pos-debug.log"));
  log_step("after");
  std::string log = read_file(tmp.file("norvo-pos-debug.log"));
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d+\] after\n)"))) << log;
}

TEST(StepLog, UnwritableTemporaryDirectoryStillReachesStderr) {
  test::TempDir dir;
  std::filesystem::path not_a_dir = dir.path() / "plain-file";
  std::ofstream(not_a_dir) << "x";
  // Root ignores permission bits, so "cannot write" is made from a missing directory and from a
  // path whose parent is a regular file.
  for (std::filesystem::path tmpdir : {dir.path() / "missing" / "deeper", not_a_dir}) {
    ASSERT_TRUE(set_env("TMPDIR", tmpdir.string()).ok());
    test::StderrCapture err;
    log_step("still here");
    std::string copied = err.finish();
    EXPECT_TRUE(std::regex_match(copied, std::regex(R"(\[\d+\] still here\n\n)"))) << copied;
  }
  ::unsetenv("TMPDIR");
}

TEST(StepLog, TemporaryDirectoryIsLookedUpOnEveryCall) {
  ScopedTmpdir first;
  log_step("one");
  {
    ScopedTmpdir second;
    log_step("two");
    EXPECT_NE(read_file(second.file("norvo-pos-debug.log")).find("] two\n"), std::string::npos);
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
  ASSERT_TRUE(set_env("TMPDIR", "").ok());
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
  ::unsetenv("TMPDIR");
  std::string log = read_file(first.file("norvo-pos-debug.log"));
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d+\] one\n)"))) << log;
}

TEST(StepLog, ConcurrentWritersLeaveWholeLines) {
  ScopedTmpdir tmp;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    test::StderrCapture quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          log_step("writer " + std::to_string(t) + " line " + std::to_string(i));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream log(read_file(tmp.file("norvo-pos-debug.log")));
  std::vector<int> next(kThreads, 0);
  std::string line;
  std::regex shape(R"(\[\d+\] writer (\d) line (\d+))");
  int count = 0;
  while (std::getline(log, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << "lines of one writer stay in order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/tmp/norvo-pos-debug.log", R"("/tmp/norvo-pos-debug.log")"},
      {"a\"b", R"("a\"b")"},
      {"C:\\Temp\\x", R"("C:\\Temp\\x")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // UTF-8 passes unchanged
      {"c1\xc2\x85", R"("c1\u{85}")"},                               // U+0085 is a control
      {"it's", R"("it's")"},
  };
  for (const Case& c : cases) EXPECT_EQ(norvo::quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvo
