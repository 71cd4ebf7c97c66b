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

/// One argument of a command, as its binder reads it.
struct ArgumentInfo {
  std::string_view key;
  /// The JSON the binder accepts, in the words of docs/commands.md: "string",
  /// "integer 0-65535", "integer 0-4294967295", "array of integers 0-255" or
  /// "array of `TicketLine`".
  std::string_view type;
  bool optional = false;  // absent or null binds as nothing
};

/// The arguments of `command` in binding order (empty for a command without any), or nullopt
/// when the command is not in the table. Lets the reference and the typings be checked against
/// the table.
std::optional<std::vector<ArgumentInfo>> command_arguments(std::string_view command);

}  // namespace norvo::commands
