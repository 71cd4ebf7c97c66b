#pragma once
// The path area of the built-in commands ("shell:path.*"). Portable: no platform calls.

#include <optional>
#include <string_view>

#include "shell/types.hpp"

namespace norvo::shell {

/// Runs the path built-in `command` ("resolve_directory", "join" ...) with its JSON arguments.
/// Returns nullopt when the area has no such command.
std::optional<Reply> path_builtin(std::string_view command, const nlohmann::json& args,
                                  const AppConfig& config);

}  // namespace norvo::shell
