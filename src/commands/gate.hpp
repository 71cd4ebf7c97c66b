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

/// Local when the page has the frontend location's origin (lib/url's origin_of), or uses one of
/// the program's custom schemes; remote otherwise (also for URLs that do not parse).
CallOrigin classify_origin(std::string_view page_url, std::string_view frontend_location,
                           std::span<const std::string> custom_schemes);

/// True when a remote page at `page_url` has the origin of the pattern: same scheme and host, and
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
