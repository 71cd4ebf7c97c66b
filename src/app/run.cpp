/*
 * Settles first whether this process is the session's client: two outcomes of the launch claim
 * return at once with an exit code, the others go on to boot. The boot then moves the caller's
 * parts into a builder, which also takes over the claim when this client is the first. The
 * configuration is built last and passed to the builder's run, whose result becomes the exit code.
 */
#include "app/run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "lib/app_config.hpp"
#include "lib/crash.hpp"
#include "lib/standard_streams.hpp"
#include "lib/startup.hpp"
#include "lib/step_log.hpp"
#include "lib/threads.hpp"
#include "shell/instance.hpp"

namespace norvo {
namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;
// EX_TEMPFAIL: the running client may answer a later launch.
constexpr int kExitNoAnswer = 75;

// Builds the configuration on its own 8 MiB thread; a failure there is already in the crash log.
AppConfig build_config_on_big_stack() {
  std::optional<AppConfig> config;
  auto joined = run_joined_thread("app-config", kConfigStackSize, [&config] {
    auto built = build_app_config();
    if (!built) fatal("failed to build the application configuration: " + built.error());
    config.emplace(std::move(built).value());
  });
  // An error here means that the thread could not be created. The next test catches a thread that
  // ran but left no configuration, so the final dereference never meets an empty optional.
  if (!joined) fatal("unable to create thread with 8MiB stack: " + joined.error());
  if (!*joined || !config) {
    static constexpr char kLine[] =
        "error: the generated application context failed during its creation\n";
    write_stderr_nonblocking(kLine);
    // Ends the process without running atexit handlers or static destructors.
    std::_Exit(101);
  }
  return std::move(*config);
}

}  // namespace

int run(AppParts parts) {
  // Before the step log is truncated: a second launch must leave the running client's log alone.
  auto identifier = app_identifier();
  if (!identifier) fatal(identifier.error());
  shell::LaunchClaim launch = shell::claim_launch(*identifier);
  if (launch.role == shell::LaunchRole::handed_over) {
    copy_to_stderr("norvo-pos: already running in this session (" + launch.detail +
                   "); its window was brought to the front\n");
    return 0;
  }
  if (launch.role == shell::LaunchRole::no_answer) {
    copy_to_stderr("norvo-pos: already running in this session (" + launch.detail + ") but " +
                   launch.why + "; nothing was brought to the front\n");
    return kExitNoAnswer;
  }

  std::error_code ignored;
  std::filesystem::remove(step_log_path(), ignored);
  log_step("=== Norvo POS boot === log at " + norvo::quoted(step_log_path().string()));
  log_step(os_arch_line());
  start_heartbeat();
  if (parts.ending) parts.ending->watch();
  prepare_browser_arguments();

  log_step("creating norvo::shell::Builder (default) -> starting");
  shell::Builder builder;
  // The setup step captures ending as a raw pointer, so the object must still exist when that step
  // runs. A null ending skips both watch and attach, and the caller's own setup still runs.
  builder.register_uri_scheme("splash", std::move(parts.splash_scheme))
      .invoke_handler(std::move(parts.commands))
      .on_menu_event(std::move(parts.menu_event))
      .setup([ending = parts.ending, setup = std::move(parts.setup)](shell::AppHandle& app) {
        if (ending) ending->attach(app.exit_request());
        return setup(app);
      })
      .access(std::move(parts.access));
  // The log line must read the channel before the claim is moved into the builder. In the other
  // branch the client runs unguarded and second_launch is never registered.
  if (launch.role == shell::LaunchRole::first) {
    log_step("single instance: first client of this session (" + launch.claim->channel() + ")");
    builder.single_instance(std::move(launch.claim), std::move(parts.second_launch));
  } else {
    log_step("single instance: not guarded (" + launch.detail + ")");
  }

  AppConfig config = build_config_on_big_stack();
  auto ran = builder.run(std::move(config));
  if (!ran) fatal("error while running norvo application: " + ran.error());
  return *ran;
}

}  // namespace norvo
