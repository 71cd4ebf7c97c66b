#include "commands/storage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/env.hpp"
#include "lib/fd.hpp"

namespace norvo::commands {
namespace {

constexpr const char* kFileName = "webview_storage_backup.json";

Error last_os_error() {
  return err(os_error_text(errno));
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and every missing parent, mode 0777 before the umask; an existing directory is
// no failure (also when another process creates it meanwhile).
Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return ok();
  if (::mkdir(dir.c_str(), 0777) == 0) return ok();
  int e = errno;
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_dir_all(dir.parent_path());
    if (!parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return ok();
    e = errno;
  }
  if (is_dir(dir)) return ok();
  return err(os_error_text(e));
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// A name in the target's directory that no other writer uses.
std::filesystem::path temp_name(const std::filesystem::path& target) {
  static std::uint64_t counter = 0;
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
    nonce = static_cast<std::uint64_t>(::getpid()) << 32;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%llu.%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(++counter), static_cast<unsigned long long>(nonce));
  return target.parent_path() / ("." + target.filename().string() + buf);
}

Result<void> fsync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  return ok();
}

// Removes the temporary files that writers killed before their rename left beside `target`
// (".NAME.PID.N.NONCE.tmp" whose PID is gone); a live writer's file stays. Best effort.
void remove_orphaned_temps(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || end == nullptr || *end != '.') continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(entry.path().c_str());
  }
}

// Writes `data` to a fresh file beside `target` and renames it over `target`.
Result<void> replace_file(const std::filesystem::path& target, std::string_view data) {
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = temp_name(target);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return last_os_error();
  }
  if (raw < 0) return last_os_error();
  Fd fd(raw);

  auto written = write_all(fd.get(), data);
  if (written && ::fsync(fd.get()) != 0) written = last_os_error();
  if (written && fd.close() != 0) written = last_os_error();
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = last_os_error();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  remove_orphaned_temps(target);
  return fsync_dir(target.parent_path());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::filesystem::path> backup_path(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / kFileName;
}

Result<void> backup_webview_storage(const shell::AppHandle& app, std::string_view data) {
  auto path = backup_path(app);
  if (!path) return std::move(path).take_error();
  auto dir = create_dir_all(path->parent_path());
  if (!dir) return dir;
  return replace_file(*path, data);
}

Result<std::optional<std::string>> get_webview_storage_backup(const shell::AppHandle& app) {
  auto path = backup_path(app);
  if (!path) return std::move(path).take_error();
  if (!exists_following_links(*path)) return std::optional<std::string>();
  auto content = read_file(*path);
  if (!content) return std::move(content).take_error();
  if (!is_valid_utf8(*content)) return err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(content).value());
}

Result<void> clear_webview_storage_backup(const shell::AppHandle& app) {
  auto path = backup_path(app);
  if (!path) return std::move(path).take_error();
  if (!exists_following_links(*path)) return ok();
  if (::unlink(path->c_str()) != 0) return last_os_error();
  return ok();
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace norvo::commands
