#pragma once
// Writing job files into a folder that other local users may be able to write to.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "lib/result.hpp"

namespace norvo::virtual_printer {

/// Writes `bytes` to dir/name through a new file of a random name (created exclusively, so a
/// planted symlink is never followed), then renames it over dir/name: whatever stood at that
/// name (a symlink included) is replaced, never written through.
Result<void> replace_file(const std::filesystem::path& dir, const std::string& name,
                          std::span<const std::uint8_t> bytes);

/// Reads dir/name without following a symlink; fails past `max_bytes`.
Result<std::string> read_file_nofollow(const std::filesystem::path& dir, const std::string& name,
                                       std::size_t max_bytes);

}  // namespace norvo::virtual_printer
