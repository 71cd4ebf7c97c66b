#pragma once
// One client per user session: the first launch keeps running, a second one hands over to it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace norvo::shell {

/// Held by the first client for its whole life; reports later launches on the main loop and
/// answers each once it has been handled.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
  /// How later launches reach this client ("session bus", "socket /run/user/1000/...").
  virtual std::string channel() const = 0;
  /// Calls `fn` on the main loop for every later launch. Call once, on the main thread.
  virtual void on_launch(std::function<void()> fn) = 0;
};

enum class LaunchRole {
  first,        // this process is the client of the session: `claim` is set
  handed_over,  // a running client answered that it came to the front; this process exits 0
  no_answer,    // a running client did not answer within the limit: `why` says how
  unguarded,    // neither the session bus nor the per-user directory could be used: `detail`
};

struct LaunchClaim {
  LaunchRole role = LaunchRole::unguarded;
  std::unique_ptr<InstanceClaim> claim;
  std::string detail;  // handed_over, no_answer: the channel; unguarded: why
  std::string why;     // no_answer: what the running client did instead of answering
};

/// Claims the application id `identifier` for this user session: on the session bus when there is
/// one (DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus), otherwise with a lock and a socket of
/// this session in a private directory of this user (lib/instance_lock). Starts no bus and writes
/// no log; needs no display. A later launch is handed over only when the running client answered
/// it; nothing waits longer than `answer_limit` for that answer.
LaunchClaim claim_launch(const std::string& identifier,
                         std::chrono::milliseconds answer_limit = std::chrono::milliseconds(5000));

/// What a later launch does in the running client: logs one step-log line and brings the window
/// the user should see to the front.
using LaunchHandler = std::function<void(class AppHandle&, const std::string& channel)>;

}  // namespace norvo::shell
