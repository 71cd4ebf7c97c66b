#pragma once
// The main window's navigation allow-list.

#include <string_view>

#include "lib/url.hpp"
#include "shell/types.hpp"

namespace norvo::windows {

/// True for http on "localhost", https on `pos_host`, and "about:blank" / "about:srcdoc";
/// false for everything else. Ports, credentials, query and fragment are never read.
bool allowed_navigation(const Url& url, std::string_view pos_host);

/// The main window's hook: logs "on_navigation -> " and the normalised URL, then answers
/// allowed_navigation. A text that does not parse is logged as given and refused.
shell::NavigationHook make_navigation_hook(std::string pos_host);

/// True when a document of another origin than the top document's takes the top frame without
/// a user gesture, as a frame setting `top.location` does; browsers refuse that. False for the
/// top document's own navigations and those of frames of its origin, and for navigations the
/// web view names no initiator of (the program's loads, reloads, history). A redirect is judged
/// by the navigation it continues. An initiator or page without an origin of its own ("data:",
/// "about:blank") counts as another origin.
bool frame_takeover(const shell::TopNavigation& navigation);

/// The main window's top-navigation hook: refuses frame_takeover, with one step-log line
/// "on_navigation refused (top navigation from a frame of ORIGIN without a user gesture) -> URL".
shell::TopNavigationHook make_top_navigation_hook();

}  // namespace norvo::windows
