#pragma once
// The path area of the built-in commands ("shell:path.*"). Portable: no platform calls.

#include <optional>
#include <string_view>

#include "shell/binding.hpp"
#include "shell/types.hpp"

namespace norvo::shell {

/// Runs the path built-in `command` ("shell:path.join" ...) with the call's payload, its
/// arguments bound with the typed binder. Returns nullopt when the path area has no such command.
std::optional<Reply> path_builtin(std::string_view command, const Payload& payload,
                                  const AppConfig& config);

}  // namespace norvo::shell
