#pragma once
// The web-storage snapshot: one file in the per-user application data directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "shell/app.hpp"

namespace norvo::commands {

/// The application data directory joined with "webview_storage_backup.json". Touches nothing on
/// disk; fails only when the data directory cannot be determined.
Result<std::filesystem::path> backup_path(const shell::AppHandle& app);

/// Replaces the snapshot with `data`, atomically: the previous snapshot stays whole on failure.
/// Creates the directory (and its parents) when missing.
Result<void> backup_webview_storage(const shell::AppHandle& app, std::string_view data);

/// The stored text, or nullopt when nothing is stored (or the file cannot be examined). Never
/// creates anything. Fails when the file cannot be read or does not hold valid UTF-8.
Result<std::optional<std::string>> get_webview_storage_backup(const shell::AppHandle& app);

/// Removes the snapshot; succeeds when nothing is stored. The directory stays.
Result<void> clear_webview_storage_backup(const shell::AppHandle& app);

}  // namespace norvo::commands
