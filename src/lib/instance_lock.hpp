#pragma once
// One client per user: a lock file and a unix socket in a private per-user directory, for
// sessions without a session bus. The lock dies with its process, so a crashed client leaves
// nothing that blocks the next start.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/posix_io.hpp"
#include "lib/result.hpp"

namespace norvo {

/// `$XDG_RUNTIME_DIR` when it is set, absolute and a directory of this user alone (0700); otherwise
/// `/tmp/<name>-<uid>`, created mode 0700. Fails when the directory found is a symbolic link,
/// belongs to another user or can be entered by others.
Result<std::filesystem::path> instance_dir(std::string_view name);

/// What a claim found: this process is the first client, or a running one was told.
struct InstanceLock {
  bool first = false;
  Fd lock;      // held (flock) while the first client lives
  Fd listener;  // listening socket of the first client, non-blocking; a connection = a launch
  std::filesystem::path socket_path;
};

/// Takes `<dir>/<name>.lock`; on success listens on `<dir>/<name>.sock` (replacing a socket
/// left by an earlier run). When another process holds the lock, connects to its socket and
/// returns `first == false`; a holder that does not accept within `answer_limit` is an error.
/// Never writes anything but these two files.
Result<InstanceLock> claim_instance_lock(
    const std::filesystem::path& dir, std::string_view name,
    std::chrono::milliseconds answer_limit = std::chrono::milliseconds(5000));

/// Accepts every pending connection on `listener` and closes it; returns how many there were.
int accept_launches(const Fd& listener);

}  // namespace norvo
