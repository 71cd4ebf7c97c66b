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

bool frame_takeover(const shell::TopNavigation& navigation) {
  // A redirect keeps its navigation's initiator (the Referer): it is judged like the navigation.
  if (navigation.user_gesture) return false;
  if (navigation.initiator_url.empty() || navigation.page_url.empty()) return false;
  const auto initiator = origin_of(navigation.initiator_url);
  const auto page = origin_of(navigation.page_url);
  return !initiator || !page || !(*initiator == *page);
}

shell::TopNavigationHook make_top_navigation_hook() {
  return [](const shell::TopNavigation& navigation) {
    if (!frame_takeover(navigation)) return true;
    const auto initiator = origin_of(navigation.initiator_url);
    const std::string from =
        initiator ? initiator->scheme + "://" + initiator->host +
                        (initiator->port ? ":" + std::to_string(*initiator->port) : "")
                  : std::string("no origin of its own");
    const auto url = parse_url(navigation.url);
    log_step("on_navigation refused (top navigation from a frame of " + from +
             " without a user gesture) -> " + (url ? url->href() : navigation.url));
    return false;
  };
}

}  // namespace norvo::windows
