/*
 * Supplies platform names for the log, the web engine's environment variable and a periodic sign
 * of life. The names are fixed by the preprocessor and so describe the build target. For the
 * variable, a function without side effects decides, and its caller reads the environment, applies
 * the decision and logs it.
 */
#include "lib/startup.hpp"

#include <cstdint>
#include <thread>

#include "lib/crash.hpp"
#include "lib/env.hpp"
#include "lib/step_log.hpp"
#include "lib/threads.hpp"

namespace norvo {

std::string_view build_os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__ANDROID__)
  // Tested before __linux__ because Android compilers define both macros.
  return "android";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

std::string_view build_arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // A 32-bit RISC-V build fails the width test and ends up as "unknown".
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#else
  return "unknown";
#endif
}

std::string os_arch_line() {
  return "os = " + std::string(build_os_name()) + ", arch = " + std::string(build_arch_name());
}

// The returned views point at constants, not into `current`, so they outlive a temporary argument.
BrowserArgumentsDecision decide_browser_arguments(const std::optional<std::string>& current) {
  if (current) {
    return {std::nullopt, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS already set by env (kept)"};
  }
  return {kBrowserArguments,
          "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set (GPU off + sandbox off + CI off)"};
}

void prepare_browser_arguments() {
  BrowserArgumentsDecision decision = decide_browser_arguments(get_env(kBrowserArgumentsVar));
  if (decision.value_to_set) {
    if (auto set = set_env(kBrowserArgumentsVar, *decision.value_to_set); !set) {
      fatal(set.error());
    }
  }
  log_step(decision.log_line);
}

void start_heartbeat(std::chrono::milliseconds interval) {
  // `interval` is captured by value because the detached thread outlives this call.
  auto spawned = spawn_detached_thread([interval] {
    std::uint64_t counter = 0;
    for (;;) {
      // Sleeping first delays "heartbeat #1" by one interval; at 500 ms, #3 comes no sooner than
      // 1.5 s after the start.
      std::this_thread::sleep_for(interval);
      ++counter;
      log_step("heartbeat #" + std::to_string(counter));
    }
  });
  if (!spawned) fatal("failed to spawn thread: " + spawned.error());
}

}  // namespace norvo
