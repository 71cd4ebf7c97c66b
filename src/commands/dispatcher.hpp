#pragma once
// The table of the page-callable commands and the dispatch of one call.

#include <optional>
#include <string_view>
#include <vector>

#include "commands/binding.hpp"
#include "services/printing/print_commands.hpp"
#include "shell/app.hpp"

namespace norvo::commands {

/// Binds the call's arguments in table order and runs the command. Returns the reply, or nullopt
/// when the command name is not in the table (the caller answers "Command NAME not found").
std::optional<shell::Reply> dispatch(shell::AppHandle& app, const shell::InvokeCall& call,
                                     const printing::PrintOptions& options = {});

/// The names of the page-callable commands, in table order.
const std::vector<std::string_view>& command_names();

/// Binds the arguments of `command` exactly as dispatch does, in table order, and runs nothing:
/// the binding failure reply, success with null when every argument binds, or nullopt when the
/// command is not in the table. Lets tools and tests check a payload without touching a printer.
std::optional<shell::Reply> bind_arguments(std::string_view command, const Payload& payload);

}  // namespace norvo::commands
