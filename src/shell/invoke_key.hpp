#pragma once
// The per-run invocation key of the page bridge.

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace norvo::shell {

/// 128 random bits from the operating system as 32 lower-case hex digits. Never logged.
Result<std::string> make_invoke_key();

/// True when `call_key` equals the non-empty `run_key`; compared in constant time.
bool invoke_key_matches(std::string_view run_key, std::string_view call_key);

/// The page half of the bridge: defines `window.__NORVO_IPC__` in the page's own world. Holds
/// no key and posts to no handler; it hands calls to the transport half.
std::string bridge_page_script();

/// The transport half of the bridge, for the shell's own script world, with `key` placed inside
/// its closure: the only script that holds the key and posts to the message handler.
std::string bridge_transport_script(const std::string& key);

}  // namespace norvo::shell
