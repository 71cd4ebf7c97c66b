#pragma once
// A large page call crosses to the client in parts of at most 256 Ki UTF-16 units (768 KiB of
// UTF-8) each, so the web engine never carries one large message: it loses a message it cannot get
// the memory for, unanswered. The parts are joined in one buffer whose memory is taken, or refused,
// up front.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"

namespace norvo::shell {

/// The reply to a part that is not the last: the transport half then sends the next one.
inline constexpr std::string_view kNextPart = "more";

/// One part: a one-line JSON header `{"key":K,"part":ID,"index":I,"bytes":N,"last":B}`, a line
/// feed, then the part's text. `bytes` is the UTF-8 length of the whole message.
struct MessagePart {
  std::string key;
  std::string id;
  std::size_t index = 0;
  std::size_t bytes = 0;
  bool last = false;
  std::string_view text;  // within the message
};

/// The part that `message` is; nullopt when it is not a part (a whole message).
std::optional<MessagePart> read_part(std::string_view message);

/// Joins the parts of the large calls of each window, one call at a time per window.
class MessageParts {
 public:
  /// `room` is the address space that must stay free once a call's buffer is taken: what the
  /// engine needs to carry the parts still to come.
  explicit MessageParts(std::size_t room = std::size_t{32} << 20) : room_(room) {}

  /// The reply to one part whose key matched: kNextPart, a failure (`invalid bridge message:
  /// ...`) that ends the call, or after the last part the reply to the whole message (nullopt
  /// when its own key is wrong).
  std::optional<std::string> take(const MessagePart& part, const CallSource& source,
                                  const CallTarget& target, const BridgeLimits& limits);

 private:
  struct Joined {
    std::string id;
    std::size_t next = 0;
    std::string text;
  };
  std::size_t room_;
  std::map<std::string, Joined, std::less<>> by_window_;
};

}  // namespace norvo::shell
