// The client's entry point: crash hook first, then the start-up sequence.

#include "app/run.hpp"
#include "commands/dispatcher.hpp"
#include "lib/crash.hpp"
#include "windows/setup.hpp"
#include "windows/splash.hpp"

int main() {
  norvo::install_crash_hook();
  return norvo::guarded_main([] {
    return norvo::run(norvo::AppParts{
        .splash_scheme = &norvo::windows::splash_response,
        .commands =
            [](norvo::shell::AppHandle& app, const norvo::shell::InvokeCall& call) {
              return norvo::commands::dispatch(app, call);
            },
        .menu_event = &norvo::windows::on_menu_event,
        .setup = &norvo::windows::setup,
        .gate = norvo::command_gate(),
    });
  });
}
