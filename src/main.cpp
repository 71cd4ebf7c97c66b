// The client's entry point: standard streams and crash hook first, then the start-up sequence.

#include "app/run.hpp"
#include "commands/dispatcher.hpp"
#include "lib/crash.hpp"
#include "lib/standard_streams.hpp"
#include "windows/setup.hpp"
#include "windows/splash.hpp"

int main() {
  // A background job on a terminal set to `tostop` would be stopped by its first log line.
  norvo::never_stop_on_terminal_output();
  // Before anything opens a file: a closed descriptor 2 would otherwise be taken by the X
  // connection and every step-log copy would go into it. Nothing can be reported when it fails.
  (void)norvo::open_closed_standard_streams();
  // A terminal whose output is stopped must not hold up whatever reports on std::cerr.
  norvo::route_cerr_through_copy_to_stderr();
  norvo::install_crash_hook();
  // Lives as long as the process: the threads that act on an ending signal use it.
  static norvo::ClientEnding ending;
  return norvo::guarded_main([] {
    norvo::printing::PrintOptions print;
    print.usb.stop = ending.jobs();
    return norvo::run(norvo::AppParts{
        .splash_scheme = &norvo::windows::splash_response,
        .commands =
            [print](norvo::shell::AppHandle& app, const norvo::shell::InvokeCall& call) {
              return norvo::commands::dispatch(app, call, print);
            },
        .menu_event = &norvo::windows::on_menu_event,
        .setup =
            [](norvo::shell::AppHandle& app) {
              auto done = norvo::windows::setup(app);
              // The web engine's threads run once the main window exists; they may have taken
              // the fatal signals.
              norvo::log_crash_hook_check();
              return done;
            },
        .access = norvo::command_access(),
        .second_launch = &norvo::windows::on_second_launch,
        .ending = &ending,
    });
  });
}
