#include "windows/navigation.hpp"

#include <string>

#include "lib/step_log.hpp"

namespace norvo::windows {

bool allowed_navigation(const Url& url, std::string_view pos_host) {
  if (url.scheme == "http") return url.host && *url.host == "localhost";
  if (url.scheme == "https") return url.host && !pos_host.empty() && *url.host == pos_host;
  if (url.scheme == "about") {
    std::string path = url.path_text();
    return path == "blank" || path == "srcdoc";
  }
  return false;
}

shell::NavigationHook make_navigation_hook(std::string pos_host) {
  // The configured host is compared in the same normalised form as the URLs.
  if (auto normalised = parse_host(pos_host)) pos_host = *normalised;
  return [pos_host = std::move(pos_host)](const std::string& text) {
    auto url = parse_url(text);
    if (!url) {
      log_step("on_navigation -> " + text);
      return false;
    }
    log_step("on_navigation -> " + url->href());
    return allowed_navigation(*url, pos_host);
  };
}

}  // namespace norvo::windows
