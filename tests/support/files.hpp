#pragma once
// Test helpers: a private temporary directory (optionally set as TMPDIR), file reading, capture
// of standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/env.hpp"

namespace norvo::test {

/// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    restore_access(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Gives back the permissions a test may have taken away, so everything can be removed.
  static void restore_access(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) restore_access(entry.path());
    }
  }

  std::filesystem::path path_;
};

/// A TempDir that is the process's TMPDIR for the scope.
class ScopedTmpdir {
 public:
  ScopedTmpdir() { EXPECT_TRUE(set_env("TMPDIR", dir_.path().string()).ok()); }
  ~ScopedTmpdir() { ::unsetenv("TMPDIR"); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path file(const char* name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  /// Restores fd 2 and returns what was written.
  std::string finish() {
    std::fflush(stderr);
    restore();
    std::string out;
    ::lseek(::fileno(file_), 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(::fileno(file_), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace norvo::test
