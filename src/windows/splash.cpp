#include "windows/splash.hpp"

#include <thread>

#include "lib/step_log.hpp"

namespace norvo::windows {
namespace detail {
extern const std::string_view splash_html;  // generated at build time (splash_page.cmake)
}

std::string_view splash_page() {
  return detail::splash_html;
}

shell::SchemeResponse splash_response(const shell::SchemeRequest& /*request*/) {
  shell::SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  response.body = std::string(splash_page());
  return response;
}

void splash_closer(std::shared_ptr<shell::WindowHandle> splash,
                   std::shared_ptr<shell::WindowHandle> main, std::chrono::milliseconds delay) {
  // The shell runs this task on a worker of its own, so sleeping blocks nothing else.
  std::this_thread::sleep_for(delay);
  log_step("splash-closer: closing splash");
  if (splash) (void)splash->close();
  log_step("splash-closer: showing main window");
  if (main) {
    (void)main->show();
    (void)main->set_focus();
  }
  log_step("splash-closer: done");
  splash.reset();
  main.reset();
}

}  // namespace norvo::windows
