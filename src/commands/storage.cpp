/*
 * Keeps one text snapshot on disk and offers saving, reading and removing it. Each operation first
 * resolves the file through backup_path and passes on its error; saving also creates the directory
 * before it replaces the file.
 */
#include "commands/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/env.hpp"
#include "lib/posix_io.hpp"
#include "lib/text.hpp"

namespace norvo::commands {
namespace {

constexpr const char* kFileName = "webview_storage_backup.json";

Error last_os_error() {
  // Must run right after the failed call, before anything else can overwrite errno.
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
  // Parents are made only when mkdir reports one missing. With just /a present, /a/b/c fails, the
  // recursion makes /a/b, and the retry below makes /a/b/c. The comparison with dir stops the
  // recursion at the root, which is its own parent.
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_dir_all(dir.parent_path());
    if (!parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return ok();
    e = errno;
  }
  // mkdir also reports "exists" for a plain file, so only a real directory, or a link to one,
  // counts as success.
  if (is_dir(dir)) return ok();
  return err(os_error_text(e));
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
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
  // The text goes out as a JSON string, which has to be valid UTF-8.
  if (!is_valid_utf8(*content)) return err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(content).value());
}

Result<void> clear_webview_storage_backup(const shell::AppHandle& app) {
  auto path = backup_path(app);
  if (!path) return std::move(path).take_error();
  if (!exists_following_links(*path)) return ok();
  // unlink removes the name itself: if the path is a link, its target stays.
  if (::unlink(path->c_str()) != 0) return last_os_error();
  return ok();
}

}  // namespace norvo::commands
