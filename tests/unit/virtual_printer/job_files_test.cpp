// Job files in a folder other local users may write to: a symlink is replaced, never followed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "job_files.hpp"

namespace norvo::virtual_printer {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VirtualPrinterJobFiles, ASymlinkAtTheTargetIsReplacedNotFollowed) {
  std::string tmpl = (fs::temp_directory_path() / "vprinter-files-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "victim") << "precious";
  fs::create_symlink(dir / "victim", dir / "job-1.png");
  const std::string data = "new";
  ASSERT_TRUE(
      replace_file(dir, "job-1.png",
                   std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "job-1.png")));
  EXPECT_EQ(slurp(dir / "job-1.png"), "new");
  // Reading does not follow one either.
  fs::create_symlink(dir / "victim", dir / "job-2.png");
  EXPECT_FALSE(read_file_nofollow(dir, "job-2.png", 1024).ok());
  EXPECT_EQ(*read_file_nofollow(dir, "job-1.png", 1024), "new");
  EXPECT_FALSE(read_file_nofollow(dir, "job-1.png", 2).ok());  // larger than allowed
  // Nothing is left behind but the two names and the victim.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvo::virtual_printer
