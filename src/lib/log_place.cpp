#include "lib/log_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "lib/fixed_text.hpp"

namespace norvo {
namespace {

constexpr char kPrivatePrefix[] = "norvo-pos-";

// True when `path` names something (a file, a link, a folder) of another user.
bool held_by_another_user(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && st.st_uid != ::geteuid();
}

// Makes `path` a private folder of this user: created 0700 when missing; an existing one must be a
// directory of ours, not a link, and is made 0700.
bool ensure_private_dir(const char* path) {
  if (::mkdir(path, 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || ::chmod(path, 0700) == 0;
}

}  // namespace

LogPlaceKind choose_log_place(const char* dir, const char* name, char* out,
                              std::size_t capacity) noexcept {
  FixedText text(out, capacity);
  text.add(dir).add_char('/');
  const std::size_t dir_end = text.size();
  text.add(name);
  if (!text.ok()) return LogPlaceKind::none;
  if (!held_by_another_user(out)) return LogPlaceKind::usual;

  char folder[PATH_MAX];
  FixedText folder_text(folder, sizeof folder);
  folder_text.add(dir).add_char('/').add(kPrivatePrefix).add_uint(::geteuid());
  if (!folder_text.ok() || !ensure_private_dir(folder)) return LogPlaceKind::none;
  text.resize(dir_end);
  text.add(kPrivatePrefix).add_uint(::geteuid()).add_char('/').add(name);
  if (!text.ok()) {
    // Too long: give back the usual place, which must not be written.
    FixedText again(out, capacity);
    again.add(dir).add_char('/').add(name);
    return LogPlaceKind::none;
  }
  return LogPlaceKind::private_dir;
}

std::filesystem::path private_log_dir(const std::filesystem::path& dir) {
  return dir / (kPrivatePrefix + std::to_string(::geteuid()));
}

LogPlace log_place(const std::filesystem::path& dir, std::string_view name) {
  char out[PATH_MAX];
  const std::string name_text(name);
  const LogPlaceKind kind = choose_log_place(dir.c_str(), name_text.c_str(), out, sizeof out);
  if (kind == LogPlaceKind::none) return {kind, dir / name};
  return {kind, out};
}

}  // namespace norvo
