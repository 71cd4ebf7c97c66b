#include "app/run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "lib/app_config.hpp"
#include "lib/crash.hpp"
#include "lib/startup.hpp"
#include "lib/step_log.hpp"
#include "lib/threads.hpp"

namespace norvo {
namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// Builds the configuration on its own 8 MiB thread; a failure there is already in the crash log.
AppConfig build_config_on_big_stack() {
  std::optional<AppConfig> config;
  auto joined = run_joined_thread("app-config", kConfigStackSize, [&config] {
    auto built = build_app_config();
    if (!built) fatal("failed to build the application configuration: " + built.error());
    config.emplace(std::move(built).value());
  });
  if (!joined) fatal("unable to create thread with 8MiB stack: " + joined.error());
  if (!*joined || !config) {
    static constexpr char kLine[] =
        "error: the generated application context failed during its creation\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::_Exit(101);
  }
  return std::move(*config);
}

}  // namespace

int run(AppParts parts) {
  std::error_code ignored;
  std::filesystem::remove(step_log_path(), ignored);
  log_step("=== Norvo POS boot === log at " + norvo::quoted(step_log_path().string()));
  log_step(os_arch_line());
  start_heartbeat();
  prepare_browser_arguments();

  log_step("creating norvo::shell::Builder (default) -> starting");
  shell::Builder builder;
  builder.register_uri_scheme("splash", std::move(parts.splash_scheme))
      .invoke_handler(std::move(parts.commands))
      .on_menu_event(std::move(parts.menu_event))
      .setup(std::move(parts.setup))
      .access(std::move(parts.access));

  AppConfig config = build_config_on_big_stack();
  auto ran = builder.run(std::move(config));
  if (!ran) fatal("error while running norvo application: " + ran.error());
  return *ran;
}

}  // namespace norvo
