#pragma once
// The page bridge's native half, portable: one message text from a page in, the reply envelope
// text out, or nothing for a call dropped for its key. No platform types; every backend calls it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace norvo::shell {

/// Bounds of one page message, checked before it is parsed.
struct BridgeLimits {
  /// Largest message text: room for a 30 MB storage snapshot or an 8 MB raw job as numbers.
  std::size_t max_bytes = std::size_t{64} << 20;
  /// Deepest nesting of arrays and objects in the whole message (envelope included).
  std::size_t max_depth = 128;
};

/// Where a message came from, as the backend knows it.
struct CallSource {
  std::string window_label;
  std::string webview_label;
  std::string page_url;
};

/// Where the bridge hands a message: the key check, the only one a call passes, then the one
/// reply to every readable call whose key matched.
struct CallTarget {
  /// True when `call_key` is this run's invocation key (compared in constant time).
  std::function<bool(std::string_view call_key)> key_matches;
  std::function<Reply(const InvokeCall& call)> answer;
};

/// The invocation key of a message, found by a linear scan of its top-level members without
/// parsing the rest: nullopt when the text is not an object or has no string member "key".
std::optional<std::string> scan_message_key(std::string_view text);

/// Reads one message `{"key": K, "cmd": NAME, "payload": {"json": V} | {"bytes": [..]}}` and
/// returns the reply envelope text, `{"ok":VALUE}` or `{"err":VALUE}`. Returns nullopt only
/// when the key is missing or wrong; a right-key message that cannot be read (too large, too
/// deep, not JSON, no command, a bad bytes payload) gets a failure reply saying why. Lone
/// surrogates in strings become U+FFFD before parsing, so every command sees the same text.
std::optional<std::string> handle_message(std::string_view text, const CallSource& source,
                                          const CallTarget& target,
                                          const BridgeLimits& limits = {});

/// The failure reply to a message that cannot be read: `invalid bridge message: WHY`.
std::string unreadable_reply(std::string_view why);

/// The reply envelope as one JSON text; record members keep their order.
std::string reply_envelope(const Reply& reply);

/// Writes the line of dropped calls: the first at once, then at most one per `interval`, each
/// later one counting the drops it stands for. Never writes a key.
class DropLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropLog(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_(interval) {}
  void dropped(std::ostream& out, Clock::time_point now = Clock::now());

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
  std::size_t suppressed_ = 0;
};

}  // namespace norvo::shell
