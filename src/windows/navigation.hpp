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

/// True when the top frame would be taken without a user gesture by a document of another origin
/// than the top document's, as a frame setting `top.location` does; browsers refuse that. A
/// navigation the program or the page started is never one; one whose first request names its
/// starter (the Referer) is one when that starter is of another origin (or of none: "data:",
/// "about:blank"); one whose starter is unknown is one unless both its first request and its last
/// stay on the page's origin. The first page of a window is never one.
bool frame_takeover(const shell::TopNavigation& navigation);

/// The main window's top-navigation hook: refuses frame_takeover, with one step-log line
/// "on_navigation refused (top navigation from a frame of ORIGIN without a user gesture) -> URL"
/// ("from an unknown document" when no starter is known; " (redirected to URL)" after a redirect).
shell::TopNavigationHook make_top_navigation_hook();

}  // namespace norvo::windows
