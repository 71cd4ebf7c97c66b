/*
 * Decides which addresses the main window may open and which top-level navigations it turns down.
 * Two factories wrap two plain predicates: one hook parses the address and asks allowed_navigation
 * about scheme and host, the other hands the facts about who started a navigation to
 * frame_takeover. Neither hook changes state between calls, so an answer depends on the navigation
 * and, for the first hook, on the host captured at creation.
 */
#include "windows/navigation.hpp"

#include <string>

#include "lib/step_log.hpp"

namespace norvo::windows {

bool allowed_navigation(const Url& url, std::string_view pos_host) {
  if (url.scheme == "http") return url.host && *url.host == "localhost";
  // Without a configured host, https is refused altogether; the empty check keeps an empty URL
  // host from matching an empty pos_host.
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
  // The hook owns its copy of the host, so it can outlive the caller's string; a host that
  // parse_host rejects is kept as given.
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

namespace {

bool same_origin(const std::string& a, const Result<Origin>& b) {
  const auto origin = origin_of(a);
  // Two texts without an origin do not count as equal, so frame_takeover treats an unreadable
  // address as foreign.
  return origin && b && *origin == *b;
}

std::string origin_text(const Origin& o) {
  return o.scheme + "://" + o.host + (o.port ? ":" + std::to_string(*o.port) : "");
}

std::string normalised(const std::string& text) {
  const auto url = parse_url(text);
  return url ? url->href() : text;
}

}  // namespace

bool frame_takeover(const shell::TopNavigation& navigation) {
  if (navigation.user_gesture) return false;
  if (navigation.page_url.empty()) return false;
  if (navigation.starter != shell::NavigationStarter::unknown) return false;
  const auto page = origin_of(navigation.page_url);
  // A Referer is proof of who started it (a starter can withhold it, never forge another).
  if (!navigation.initiator_url.empty()) return !same_origin(navigation.initiator_url, page);
  // Nobody is known to have started it: it may stay on the page's origin, and no further.
  const std::string& last = navigation.final_url.empty() ? navigation.url : navigation.final_url;
  // Both ends count: a first request on the page's origin that is redirected to another origin is
  // still a takeover.
  return !same_origin(navigation.url, page) || !same_origin(last, page);
}

shell::TopNavigationHook make_top_navigation_hook() {
  return [](const shell::TopNavigation& navigation) {
    if (!frame_takeover(navigation)) return true;
    std::string from = "an unknown document";
    if (!navigation.initiator_url.empty()) {
      const auto initiator = origin_of(navigation.initiator_url);
      from = "a frame of " +
             (initiator ? origin_text(*initiator) : std::string("no origin of its own"));
    }
    std::string where = normalised(navigation.url);
    if (!navigation.final_url.empty() && navigation.final_url != navigation.url) {
      where += " (redirected to " + normalised(navigation.final_url) + ")";
    }
    log_step("on_navigation refused (top navigation from " + from + " without a user gesture) -> " +
             where);
    return false;
  };
}

}  // namespace norvo::windows
