#pragma once
// The start-up sequence: fresh step log, banner, heartbeat, browser arguments, builder with its
// four registrations, configuration on an 8 MiB thread, then the shell's event loop.

#include <functional>

#include "shell/builder.hpp"

namespace norvo {

/// The four registrations, made in this order: the "splash" scheme, the command dispatcher, the
/// menu-event listener, the setup step.
struct AppParts {
  shell::SchemeHandler splash_scheme;
  shell::InvokeHandler commands;
  shell::MenuEventHandler menu_event;
  shell::SetupHandler setup;
};

/// Runs the client; returns the exit code the application ended with. Every failure on the way
/// is fatal (crash log, exit status 101).
int run(AppParts parts);

}  // namespace norvo
