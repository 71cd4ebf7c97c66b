#include "lib/standard_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvo
