#pragma once
// The one path of a page call, portable: message text and caller in, reply text out. The key is
// checked once; then program commands, or the access check and the built-in commands (the
// portable ones here, the backend's own after them); a dropped call is logged here.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/builder.hpp"
#include "shell/message_parts.hpp"

namespace norvo::shell {

/// The prefix that marks the shell's built-in commands ("shell:window.is_fullscreen").
inline constexpr std::string_view kBuiltinPrefix = "shell:";

/// Routes every page call of one run. Lives as long as the application it was built for.
class CallRouter {
 public:
  /// `native` runs the backend's own built-ins (may be empty); dropped calls are logged on
  /// `diagnostics`, at most one line per second.
  CallRouter(const Builder& builder, AppHandle& app, std::string key, NativeBuiltins native,
             std::ostream& diagnostics, BridgeLimits limits = {});

  /// The reply envelope text to one message from a page; nullopt when the call is dropped for its
  /// key (one line on the diagnostics stream, holding no key).
  std::optional<std::string> route(std::string_view message, const CallSource& source);

  /// The one reply to a call whose key matched: the program's ("Command NAME not found" when it
  /// does not know the name), a built-in's when the access check admits the caller ("Command NAME
  /// not supported" when no built-in has it), or "Command NAME not allowed by ACL".
  Reply answer(const InvokeCall& call);

 private:
  const Builder& builder_;
  AppHandle& app_;
  std::string key_;
  NativeBuiltins native_;
  std::ostream& diagnostics_;
  BridgeLimits limits_;
  std::vector<std::string> schemes_;
  DropLog drop_log_;
  MessageParts parts_;
};

/// The built-in commands that need no platform: `shell:app.*`, `shell:path.*`,
/// `shell:window.list` and `shell:webview.list`. nullopt when `call` names none of them.
std::optional<Reply> portable_builtin(AppHandle& app, const InvokeCall& call);

}  // namespace norvo::shell
