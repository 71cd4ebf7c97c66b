#pragma once
// The command gate: invocation key check, origin classification and the built-in access table.
// Pure functions over the call's data; the shell calls them for every page call.

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_config.hpp"
#include "shell/types.hpp"

namespace norvo::commands {

/// The prefix that marks the shell's built-in commands ("shell:window.is_fullscreen").
inline constexpr std::string_view kBuiltinPrefix = "shell:";

/// Where a calling page comes from.
enum class CallOrigin { Local, Remote };

/// Scheme (lower case), host (lower case) and port (the scheme's default when absent; -1 when the
/// scheme has none) of a URL, enough to compare origins. Not a full URL parser.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool explicit_port = false;
};

/// Splits `url` into its origin parts; nullopt when it has no scheme or a malformed port.
std::optional<UrlOrigin> split_origin(std::string_view url);

/// Local when the page has the frontend location's scheme, host and port, or uses one of the
/// program's custom schemes; remote otherwise (also for URLs that cannot be split).
CallOrigin classify_origin(std::string_view page_url, std::string_view frontend_location,
                           std::span<const std::string> custom_schemes);

/// True when a remote page at `page_url` matches the origin pattern: same scheme and host, and
/// the same port (the pattern's explicit one, or the scheme's default port when it has none).
bool remote_pattern_matches(std::string_view pattern, std::string_view page_url);

/// True when one grant of `command` in the access table admits this caller.
bool builtin_granted(const AppConfig& config, std::string_view command, CallOrigin origin,
                     std::string_view page_url, std::string_view window_label,
                     std::string_view webview_label);

/// Compares invocation keys in time independent of where they differ.
bool key_matches(std::string_view run_key, std::string_view call_key);

/// True for names in the built-in namespace.
inline bool is_builtin(std::string_view command) {
  return command.starts_with(kBuiltinPrefix);
}

/// What the gate needs to know about this run.
using GateContext = shell::GateRun;

/// Handler of a call that passed the gate; nullopt means "no such command".
using GateHandler = shell::CallHandler;

/// Passes one call through the gate. Returns nullopt when the call is dropped (wrong or missing
/// key: one line on `diagnostics`, holding no key). Otherwise returns the one reply: from the
/// program handler ("Command NAME not found" when it does not know the name), from the built-in
/// handler when a grant admits the caller ("Command NAME not supported" when it lacks it), or
/// "Command NAME not allowed by ACL".
std::optional<shell::Reply> gate_call(const GateContext& gate, const shell::InvokeCall& call,
                                      std::string_view call_key, const GateHandler& program,
                                      const GateHandler& builtin, std::ostream& diagnostics);

}  // namespace norvo::commands
