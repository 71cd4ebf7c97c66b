#pragma once
// The splash page, its scheme handler and the task that hands over to the main window.

#include <chrono>
#include <memory>
#include <string_view>

#include "shell/app.hpp"

namespace norvo::windows {

/// The splash page (HTML, UTF-8) held in memory.
std::string_view splash_page();

/// Answers every request of the "splash" scheme with status 200 and the splash page.
shell::SchemeResponse splash_response(const shell::SchemeRequest& request);

/// Waits `delay`, closes `splash`, shows and focuses `main`; every failure ignored.
void splash_closer(std::shared_ptr<shell::WindowHandle> splash,
                   std::shared_ptr<shell::WindowHandle> main,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(2500));

}  // namespace norvo::windows
