#pragma once
// The start-up sequence: fresh step log, banner, heartbeat, browser arguments, builder with its
// four registrations, configuration on an 8 MiB thread, then the shell's event loop.

#include <functional>

#include "lib/ending.hpp"
#include "shell/builder.hpp"

namespace norvo {

/// The four registrations, made in this order: the "splash" scheme, the command dispatcher, the
/// menu-event listener, the setup step; and the access check of built-in commands.
struct AppParts {
  shell::SchemeHandler splash_scheme;
  shell::InvokeHandler commands;
  shell::MenuEventHandler menu_event;
  shell::SetupHandler setup;
  shell::AccessCheck access;
  /// What a later launch of the client does in this one (the window to the front).
  shell::LaunchHandler second_launch;
  /// What ends the client on SIGTERM, SIGINT and SIGHUP (lib/ending.hpp); its signals are caught
  /// once the step log is fresh, and it is handed the event loop in the setup step.
  ClientEnding* ending = nullptr;
};

/// The access check of the client's built-in commands: origin and access table.
shell::AccessCheck command_access();

/// Runs the client; returns the exit code the application ended with. Every failure on the way
/// is fatal (crash log, exit status 101). A second launch in the same user session hands over to
/// the running client and returns 0 before it touches the step log, the crash log or any data.
int run(AppParts parts);

}  // namespace norvo
