/*
 * Checks the step log from the format of one line to the file and the copy on standard error. The
 * pure helpers (time stamps, directory choice, escaping, quoting) are tested with tables of cases,
 * the rest by calling log_step and reading back what it left. A ScopedTmpdir gives such a test its
 * own log directory, and a StderrCapture collects or silences the copy until it is finished or
 * goes out of scope. Umask, environment and standard error belong to the whole process, so a test
 * that changes them by hand puts them back or clears them itself.
 */
#include "lib/step_log.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <optional>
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
  // The formatter leaves a line feed raw; escaping is done on the way through log_step, as the
  // forged-line test below shows.
  EXPECT_EQ(step_log_line(1734312000123, "a\nb"), "[1734312000123] a\nb\n");
  EXPECT_EQ(step_log_line(18446744073709551615ull, "\"\\"), "[18446744073709551615] \"\\\n");
}

TEST(StepLogLine, MillisecondsDropTheSubMillisecondRemainderAndClampBefore1970) {
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t millis;
  };
  // Fractions are dropped, not rounded: 1'999'999'999 ns is 1999.999999 ms and gives 1999. Times
  // before 1970 must give 0, since a negative count turned into the unsigned result would become a
  // huge number.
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
  // Taken before and after the calls, these two readings bound both stamps. The bounds are
  // inclusive because everything may happen within one millisecond.
  std::uint64_t before = wall_clock_millis();
  test::StderrCapture err;
  log_step("first");
  // A line feed in a text (a URL, say) must not forge a line of its own.
  log_step("two\n[1] forged");
  std::string copied = err.finish();
  std::uint64_t after = wall_clock_millis();

  std::string log = read_file(tmp.file("norvo-pos-debug.log"));
  std::smatch m;
  // In the raw string `\\n` matches a backslash and the letter n, while `\n` matches a real line
  // feed. The whole file must therefore be two lines, with the forged text inside the second.
  ASSERT_TRUE(
      std::regex_match(log, m, std::regex(R"(\[(\d+)\] first\n\[(\d+)\] two\\n\[1\] forged\n)")))
      << log;
  for (int i : {1, 2}) {
    std::uint64_t stamp = std::stoull(m[i].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  // The copy carries the same stamps as the file, so the time is read once per line; only the
  // extra line feed differs.
  EXPECT_EQ(copied, "[" + m[1].str() + "] first\n\n[" + m[2].str() + "] two\\n[1] forged\n\n");
}

TEST(StepLog, FileIsPrivateWhateverTheUmaskAndAnOpenFileIsMadePrivate) {
  // Mask 0 would let a file created with wide permissions stay wide, and 077 would hide that
  // mistake, so both ends are tried.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{027}}) {
    ScopedTmpdir tmp;
    mode_t old = ::umask(mask);
    log_step("mode");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("norvo-pos-debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << std::oct << mask;
  }
  ScopedTmpdir tmp;
  // An existing file with mode 0644 must be tightened to 0600 by the next log_step without losing
  // the line it already holds.
  std::ofstream(tmp.file("norvo-pos-debug.log")) << "[1] earlier\n";
  ::chmod(tmp.file("norvo-pos-debug.log").c_str(), 0644);
  log_step("later");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("norvo-pos-debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(read_file(tmp.file("norvo-pos-debug.log")).starts_with("[1] earlier\n["));
}

// Another local user plants a link (or a file of their own) at the log's place.
TEST(StepLog, PlantedLinkIsReplacedAndAnotherUsersFileIsLeftAlone) {
  ScopedTmpdir tmp;
  // The link's target lies outside the log directory, so a write that followed the link would show
  // up there.
  test::TempDir victim_dir;
  const auto victim = victim_dir.path() / "chosen-file";
  std::ofstream(victim) << "precious";
  const auto log = tmp.file("norvo-pos-debug.log");
  std::filesystem::create_symlink(victim, log);
  {
    test::StderrCapture quiet;
    log_step("through the link?");
  }
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(log));
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex(R"(\[\d+\] through the link\?\n)")));

  // The link half has already run here; without root only the second half is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  std::filesystem::remove(log);
  std::ofstream(log) << "theirs";
  // The file goes to an id other than root's, and the mode set next lets everybody write. Only the
  // ownership check can then keep log_step from appending to it.
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  ::chmod(log.c_str(), 0666);
  {
    test::StderrCapture quiet;
    log_step("into their file?");
  }
  EXPECT_EQ(read_file(log), "theirs");
}

// A shared log directory (sticky and writable by all, as /tmp) where another user's file holds
// the step log's place: the log goes to this user's private folder beside it, and says so.
TEST(StepLog, AnotherUsersFileAtItsPlaceSendsTheLogToAPrivateFolderNamedOnStderr) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  ScopedTmpdir tmp;
  ::chmod(tmp.path().c_str(), 01777);
  const auto planted = tmp.file("norvo-pos-debug.log");
  std::ofstream(planted) << "[1] forged\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  // The folder's name ends in the effective user id; as the test runs only as root, that is
  // norvo-pos-0.
  const auto own = tmp.path() / ("norvo-pos-" + std::to_string(::geteuid()));
  const auto own_log = own / "norvo-pos-debug.log";

  test::StderrCapture err;
  log_step("first");
  log_step("second");
  const std::string copied = err.finish();

  EXPECT_EQ(read_file(planted), "[1] forged\n");
  // The path reported to callers must follow the log into the private folder.
  EXPECT_EQ(step_log_path(), own_log);
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory would not pass as a directory.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::string notice = "norvo-pos-debug.log in " + tmp.path().string() +
                             " belongs to another user; this user's step log is " +
                             own_log.string();
  // The notice stands after the first line and not again after the second, so it is written once
  // for the two calls.
  const std::string log = read_file(own_log);
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\\[\\d+\\] first\n\\[\\d+\\] " + notice + "\n\\[\\d+\\] second\n")))
      << log;
  EXPECT_NE(copied.find("] " + notice + "\n\n"), std::string::npos) << copied;
}

// What may stand at the private folder's place: only a directory of this user that is no link is
// used (and made private); anything else is left alone and the step log reaches stderr only.
TEST(StepLog, APrivateFolderThatIsNotOursIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  enum class Planted { their_folder, link_to_a_folder, plain_file, our_open_folder };
  for (Planted what : {Planted::their_folder, Planted::link_to_a_folder, Planted::plain_file,
                       Planted::our_open_folder}) {
    SCOPED_TRACE(static_cast<int>(what));
    ScopedTmpdir tmp;
    // Target of the planted link; it must stay empty in every case.
    test::TempDir elsewhere;
    const auto planted = tmp.file("norvo-pos-debug.log");
    std::ofstream(planted) << "theirs";
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    const auto own = tmp.path() / ("norvo-pos-" + std::to_string(::geteuid()));
    switch (what) {
      case Planted::their_folder:
        std::filesystem::create_directory(own);
        ::chmod(own.c_str(), 0777);
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        break;
      case Planted::link_to_a_folder:
        std::filesystem::create_directory_symlink(elsewhere.path(), own);
        break;
      case Planted::plain_file:
        std::ofstream(own) << "x";
        break;
      case Planted::our_open_folder:
        // The one usable case: the folder belongs to this user, but its mode 0755 is too open and
        // must become 0700.
        std::filesystem::create_directory(own);
        ::chmod(own.c_str(), 0755);
        break;
    }
    test::StderrCapture err;
    log_step("where?");
    const std::string copied = err.finish();
    EXPECT_EQ(read_file(planted), "theirs");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    const bool usable = what == Planted::our_open_folder;
    EXPECT_EQ(std::filesystem::exists(own / "norvo-pos-debug.log"), usable);
    EXPECT_NE(copied.find("] where?\n\n"), std::string::npos) << copied;
    // Compares two truth values: the refusal message must be there exactly when the folder is not
    // usable, so a needless message fails as well.
    EXPECT_EQ(copied.find(" is not a private folder of this user; the step log goes to standard "
                          "error only\n\n") != std::string::npos,
              !usable)
        << copied;
    if (usable) {
      struct stat st {};
      ASSERT_EQ(::stat(own.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700);
    }
  }
}

TEST(LogDirectory, TmpdirThenTheRuntimeDirectoryThenTmp) {
  test::TempDir runtime;
  const std::string missing = (runtime.path() / "missing").string();
  struct Case {
    std::optional<std::string> tmpdir;
    std::optional<std::string> runtime_dir;
    std::filesystem::path expected;
  };
  // A TMPDIR that is not empty is taken as given, while the runtime directory counts only if it
  // exists: the missing one falls through to /tmp. Empty values count as unset in both places.
  const Case cases[] = {
      {"/var/custom", runtime.path().string(), "/var/custom"},
      {"", runtime.path().string(), runtime.path()},
      {std::nullopt, runtime.path().string(), runtime.path()},
      {std::nullopt, missing, "/tmp"},
      {std::nullopt, "", "/tmp"},
      {std::nullopt, std::nullopt, "/tmp"},
      {"", std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_dir_from(c.tmpdir, c.runtime_dir), c.expected)
        << c.tmpdir.value_or("<unset>") << " / " << c.runtime_dir.value_or("<unset>");
  }
}

TEST(LogSafeText, EscapesControlCharactersAndCutsLongTexts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Quotes and backslashes pass unchanged here, unlike in quoted() below. The length given with
  // the NUL case is needed because a string built from the bare literal would end before the NUL.
  const Case cases[] = {
      {"plain https://shop.example/a?b=c", 2048, "plain https://shop.example/a?b=c"},
      {"a\nb\r\tc", 2048, R"(a\nb\r\tc)"},
      {std::string("nul\0", 4), 2048, R"(nul\0)"},
      {"\x1b[31mred\x7f", 2048, R"(\u{1b}[31mred\u{7f})"},
      {"c1\xc2\x85", 2048, R"(c1\u{85})"},
      {"quote \" and \\ stay", 2048, "quote \" and \\ stay"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghij", 8, "abcdefgh... [cut 2 bytes]"},
      // Never cut inside a UTF-8 sequence: the whole character goes.
      {"abcdefg\xc3\xa9z", 8, "abcdefg... [cut 3 bytes]"},
      // The cut counts bytes of the text, before escaping.
      {"\n\n\n\n", 2, R"(\n\n... [cut 2 bytes])"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_safe_text(c.in, c.max), c.out) << c.in;
  const std::string url = "https://shop.example/?q=" + std::string(100000, 'x');
  const std::string cut = log_safe_text(url);
  // The default limit is 2048 bytes. The URL has 24 + 100000 bytes, so 97976 are reported as cut.
  EXPECT_EQ(cut, url.substr(0, 2048) + "... [cut " + std::to_string(url.size() - 2048) + " bytes]");
}

// The file is kept under its bound with its first lines (start-up) and its latest lines.
TEST(BoundedLog, CutsTheMiddleKeepingTheFirstAndTheLatestLines) {
  test::TempDir dir;
  const auto path = dir.path() / "bounded.log";
  constexpr std::uint64_t kMax = 8 * 1024;
  // The 2000 lines of 26 to 29 bytes come to about 56 KB, some seven times the bound, so the file
  // has to be cut repeatedly. The size is checked after each append, because the bound must hold
  // at all times and not just at the end.
  for (int i = 0; i < 2000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "[%d] line %05d of the run\n", i, i);
    ASSERT_TRUE(append_private_log_line(path, line, kMax));
    ASSERT_LE(std::filesystem::file_size(path), kMax);
  }
  const std::string log = read_file(path);
  EXPECT_TRUE(log.starts_with("[0] line 00000 of the run\n[1] line 00001 of the run\n")) << log;
  EXPECT_TRUE(log.ends_with("[1999] line 01999 of the run\n"));
  // One marker line, whole lines around it, and lines in order.
  std::istringstream in(log);
  int markers = 0;
  int previous = -1;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, std::regex(R"(\[\d+\] \.\.\. \[step log cut: \d+ bytes\])"))) {
      ++markers;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[(\d+)\] line (\d+) of the run)")))
        << line;
    // stoi drops the leading zeros, so 01999 equals the stamp 1999; a line pieced together from
    // two others would be likely to differ.
    EXPECT_EQ(m[1].str(), std::to_string(std::stoi(m[2].str())));
    EXPECT_GT(std::stoi(m[1].str()), previous);
    previous = std::stoi(m[1].str());
  }
  // Later cuts must absorb the earlier marker instead of adding another.
  EXPECT_EQ(markers, 1);
}

// The real bound, through log_step: a flood of long lines leaves a file under 8 MiB.
TEST(BoundedLog, StepLogStaysUnderItsRealBound) {
  ScopedTmpdir tmp;
  test::StderrCapture quiet;
  log_step("=== first line ===");
  const std::string big(4000, 'u');
  // Each text is cut to 2048 bytes, which makes lines of roughly 2085 bytes with stamp and cut
  // note. 5000 of them are about 10 MB, enough to pass the 8 MiB bound.
  for (int i = 0; i < 5000; ++i) log_step("#" + std::to_string(i) + " " + big);
  log_step("=== last line ===");
  quiet.finish();
  const auto path = tmp.file("norvo-pos-debug.log");
  EXPECT_LE(std::filesystem::file_size(path), kStepLogMaxBytes);
  // Guards the other side: a cut that threw away nearly everything would also stay under the
  // bound.
  EXPECT_GT(std::filesystem::file_size(path), kStepLogMaxBytes / 2);
  const std::string log = read_file(path);
  EXPECT_NE(log.find("] === first line ===\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("] === last line ===\n"));
  EXPECT_NE(log.find("] #4999 uuu"), std::string::npos);
  // A text with a four-digit number has 6 + 4000 bytes, and 4006 - 2048 = 1958.
  EXPECT_NE(log.find("u... [cut 1958 bytes]\n"), std::string::npos);
}

// A launcher that captures standard error and never reads it must not hold up the caller.
TEST(StepLog, PipeNobodyReadsDoesNotBlockAndTheFileKeepsEveryLine) {
  ScopedTmpdir tmp;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  constexpr int kLines = 200;  // 400 KiB: several times what a pipe holds
  auto writer = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) log_step(std::string(2000, 'p') + std::to_string(i));
  });
  const bool finished = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!finished) {
    // Drain so that the writer can end and the test reports instead of hanging.
    std::thread([fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
  }
  // The writer has to end before standard error is put back, or its remaining lines would go to
  // the real one.
  writer.wait();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // If the writer got stuck, the detached thread may still be reading this descriptor, so it is
  // left open.
  if (finished) ::close(fds[0]);
  EXPECT_TRUE(finished) << "log_step blocked on a full standard-error pipe";
  std::istringstream in(read_file(tmp.file("norvo-pos-debug.log")));
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  // Copies may be dropped when the pipe is full, but lines in the file may not.
  EXPECT_EQ(lines, kLines);
}

TEST(StepLog, DeletedFileIsRecreatedStartingWithTheNextLine) {
  ScopedTmpdir tmp;
  log_step("before");
  // A log that held on to its open file would keep writing to the deleted one, and nothing would
  // appear at the path.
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
    // The pattern covers the whole capture, so the line must come through once and without an
    // added error message.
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
    // The inner directory is read while it still exists, before its scope ends.
    EXPECT_NE(read_file(second.file("norvo-pos-debug.log")).find("] two\n"), std::string::npos);
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
  // An empty TMPDIR is treated like an unset one.
  ASSERT_TRUE(set_env("TMPDIR", "").ok());
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
  ::unsetenv("TMPDIR");
  // Read by its path, as TMPDIR no longer points here; the line "two" must not have reached it.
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
    // Joining inside the block ends the writers before the capture goes away and before the file
    // is read.
    for (auto& th : threads) th.join();
  }
  std::istringstream log(read_file(tmp.file("norvo-pos-debug.log")));
  // For each writer, the line number expected next. A lost, repeated or swapped line breaks the
  // sequence, and the total below catches lines missing at the end.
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
