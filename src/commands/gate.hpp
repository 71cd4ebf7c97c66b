#pragma once
// The access policy of built-in commands: origin classification and the access table. Pure
// functions over the call's data; the shell's call router asks it for every built-in call.

#include <span>
#include <string>
#include <string_view>

#include "lib/app_config.hpp"
#include "shell/types.hpp"

namespace norvo::commands {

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

/// The access check the client registers: classifies the call's page against the frontend
/// location and the custom schemes, then asks builtin_granted.
bool call_granted(const shell::AccessContext& context, const shell::InvokeCall& call);

}  // namespace norvo::commands
