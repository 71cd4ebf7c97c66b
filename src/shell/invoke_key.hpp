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

/// The bridge script with `key` placed inside its closure.
std::string bridge_script(const std::string& key);

}  // namespace norvo::shell
