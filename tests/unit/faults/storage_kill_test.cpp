// A snapshot writer killed with SIGKILL at random moments, many times: the file always holds one
// whole snapshot (the previous or a new one), never a mix and never nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "commands/storage.hpp"
#include "fake_app.hpp"

namespace norvo::commands {
namespace {

namespace fs = std::filesystem;

// 8 MiB of one letter with a label at each end, so a mix of two snapshots shows.
std::string snapshot(char fill) {
  std::string s(8u << 20, fill);
  s.replace(0, 10, "{\"begin\":" + std::string(1, fill));
  s.replace(s.size() - 8, 8, std::string(1, fill) + ":end\"}");
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "norvo-faults-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(StorageKill, SigkillMidWriteNeverLeavesAMixedOrMissingSnapshot) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::FakeApp app{Result<fs::path>(dir)};
  const std::string first = snapshot('a');
  const std::string even = snapshot('b');
  const std::string odd = snapshot('c');
  ASSERT_TRUE(backup_webview_storage(app, first).ok());

  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_us(0, 80000);
  int left_temp_files = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes new snapshots back to back until killed.
      for (unsigned i = 0;; ++i) (void)backup_webview_storage(app, i % 2 ? odd : even);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto stored = get_webview_storage_backup(app);
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_TRUE(stored->has_value());
    const std::string& text = **stored;
    ASSERT_TRUE(text == first || text == even || text == odd)
        << "size " << text.size() << " begins " << text.substr(0, 12);
    bool temp_left = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      temp_left |= entry.path().filename() != "webview_storage_backup.json";
    }
    left_temp_files += temp_left ? 1 : 0;
  }
  // A writer killed between creating its temporary file and renaming it leaves that file behind;
  // the next successful backup removes every such file of a writer that is gone.
  std::cout << "[figures] rounds that left a temporary file: " << left_temp_files << " of 40\n";
  ASSERT_TRUE(backup_webview_storage(app, first).ok());
  EXPECT_EQ(read_all(dir / "webview_storage_backup.json"), first);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace norvo::commands
