#pragma once
// The table of the page-callable commands and the dispatch of one call.

#include <optional>

#include "services/printing/print_commands.hpp"
#include "shell/app.hpp"

namespace norvo::commands {

/// Binds the call's arguments in table order and runs the command. Returns the reply, or nullopt
/// when the command name is not in the table (the caller answers "Command NAME not found").
std::optional<shell::Reply> dispatch(shell::AppHandle& app, const shell::InvokeCall& call,
                                     const printing::PrintOptions& options = {});

}  // namespace norvo::commands
