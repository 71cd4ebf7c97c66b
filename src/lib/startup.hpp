#pragma once
// The pieces of the start-up sequence that need no display: os/arch line, browser arguments for
// the web engine, the heartbeat thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

/// Short lower-case name of the operating system this build targets ("linux", "macos", ...).
std::string_view build_os_name();

/// Short name of the processor architecture this build targets ("x86_64", "aarch64", ...).
std::string_view build_arch_name();

/// "os = <os>, arch = <arch>".
std::string os_arch_line();

inline constexpr std::string_view kBrowserArgumentsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

/// The six arguments for the web engine, joined by single spaces.
inline constexpr std::string_view kBrowserArguments =
    "--disable-gpu --disable-gpu-compositing --disable-software-rasterizer --no-sandbox "
    "--disable-features=CalculateNativeWinOcclusion,UseChromeOSDirectVideoDecoder,"
    "RendererCodeIntegrity,HardwareMediaKeyHandling --no-zygote";

/// What to do with the browser-arguments variable given its current value.
struct BrowserArgumentsDecision {
  std::optional<std::string_view> value_to_set;  // nullopt: keep the current value
  std::string_view log_line;
};

/// Absent: set kBrowserArguments; present (even empty): keep it.
BrowserArgumentsDecision decide_browser_arguments(const std::optional<std::string>& current);

/// Reads the variable, sets it when absent and logs the decision; a failed set is fatal.
void prepare_browser_arguments();

/// Starts the detached heartbeat thread: every `interval`, "heartbeat #N" with N = 1, 2, 3 ...
/// A thread that cannot be created is fatal.
void start_heartbeat(std::chrono::milliseconds interval = std::chrono::milliseconds(500));

}  // namespace norvo
