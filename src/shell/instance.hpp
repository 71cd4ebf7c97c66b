#pragma once
// One client per user session: the first launch keeps running, a second one hands over to it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace norvo::shell {

/// Held by the first client for its whole life; reports later launches on the main loop.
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
  handed_over,  // a running client was told to come to the front; this process should exit 0
  unguarded,    // neither the session bus nor the per-user directory could be used: `detail`
};

struct LaunchClaim {
  LaunchRole role = LaunchRole::unguarded;
  std::unique_ptr<InstanceClaim> claim;
  std::string detail;
};

/// Claims the application id `identifier` for this user session: on the session bus when there is
/// one (DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus), otherwise with a lock and a socket in
/// the per-user runtime directory. Starts no bus and writes no log; needs no display.
/// `answer_limit` bounds the wait for a running client that holds the lock but does not answer.
LaunchClaim claim_launch(const std::string& identifier,
                         std::chrono::milliseconds answer_limit = std::chrono::milliseconds(5000));

/// What a later launch does in the running client: logs one step-log line and brings the window
/// the user should see to the front.
using LaunchHandler = std::function<void(class AppHandle&, const std::string& channel)>;

}  // namespace norvo::shell
