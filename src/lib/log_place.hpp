#pragma once
// Where a log file goes: its usual place in the log directory, or a private folder of this user
// beside it when another user holds that place.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace norvo {

enum class LogPlaceKind {
  usual,        // `dir`/`name`: nothing is there, or what is there is ours
  private_dir,  // `dir`/norvo-pos-<uid>/`name`: another user holds `dir`/`name`
  none,         // another user holds `dir`/`name` and the private folder cannot be used
};

/// Writes into `out` (NUL-terminated, at most `capacity` bytes) where the log `name` of directory
/// `dir` goes. The usual place when nothing is there or what is there (a file, a link) belongs to
/// this user; otherwise the private folder `dir`/norvo-pos-<effective uid>, created with mode 0700
/// when missing, and used only when it is a directory of this user and not a link (its mode is
/// then made 0700). Returns `none`, with `out` holding the usual place, when the private folder
/// cannot be used; the log must then not be written. Async-signal-safe.
LogPlaceKind choose_log_place(const char* dir, const char* name, char* out,
                              std::size_t capacity) noexcept;

/// `dir`/norvo-pos-<effective uid>.
std::filesystem::path private_log_dir(const std::filesystem::path& dir);

struct LogPlace {
  LogPlaceKind kind = LogPlaceKind::usual;
  std::filesystem::path path;  // the usual place when `kind` is `none`
};

/// choose_log_place for paths.
LogPlace log_place(const std::filesystem::path& dir, std::string_view name);

}  // namespace norvo
