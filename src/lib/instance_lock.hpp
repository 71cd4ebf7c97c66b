#pragma once
// One client per user session: a lock file and a unix socket in a private directory of this user,
// for sessions without a session bus. The lock dies with its process, so a crashed client leaves
// nothing that blocks the next start. A later launch counts as handed over only when the running
// client answers it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/posix_io.hpp"
#include "lib/result.hpp"

namespace norvo {

/// What tells one session of this user from another.
struct SessionFacts {
  std::string host;             // gethostname: tills sharing a home folder do not meet
  std::string session_id;       // $XDG_SESSION_ID, the login session
  std::string audit_session;    // /proc/self/sessionid, when set
  std::string display;          // $DISPLAY, without its screen number
  std::string wayland_display;  // $WAYLAND_DISPLAY
};

/// The facts of this process's session.
SessionFacts current_session_facts();

/// The name of the claim of `identifier` in the session `facts`: the identifier, "-" and 16 hex
/// digits of a hash of the host with the login session, or else with the display. Launches with
/// the same host and session (or, without one, the same display) get the same name.
std::string instance_name(std::string_view identifier, const SessionFacts& facts);

/// `$XDG_RUNTIME_DIR` when it is set, absolute and a directory of this user alone (0700);
/// otherwise `$XDG_CACHE_HOME/<identifier>` or `~/.cache/<identifier>`, created mode 0700. Fails
/// when the directory found is a symbolic link, belongs to another user or can be entered by
/// others, or when there is no home folder. Never uses a folder that another user can create.
Result<std::filesystem::path> instance_dir(std::string_view identifier);

enum class LockRole {
  first,      // this process holds the lock and listens
  answered,   // a running client took the launch and answered that it handled it
  no_answer,  // a running client holds the lock but did not answer within the limit
};

/// What a claim found.
struct InstanceLock {
  LockRole role = LockRole::no_answer;
  Fd lock;      // held (flock) while the first client lives
  Fd listener;  // listening socket of the first client, non-blocking; a connection = a launch
  std::filesystem::path socket_path;
  std::string why;  // for no_answer: what the running client did instead of answering
};

/// Takes `<dir>/<name>.lock`; on success listens on `<dir>/<name>.sock` (replacing a socket left
/// by an earlier run; a path longer than a socket address holds is reached through the
/// directory's descriptor). When another process holds the lock, connects to its socket and
/// waits for its answer; nothing in it, connect included, waits past `answer_limit`. An error only
/// when the directory or the files cannot be used. Never writes anything but these two files.
Result<InstanceLock> claim_instance_lock(
    const std::filesystem::path& dir, std::string_view name,
    std::chrono::milliseconds answer_limit = std::chrono::milliseconds(5000));

/// Accepts every pending launch on `listener`; for each that still waits, calls `handle`, then
/// answers it (one byte) and closes it. Returns how many were handled.
int answer_launches(const Fd& listener, const std::function<void()>& handle);

/// "5 s" or "300 ms": a limit as a launch reports it.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace norvo
