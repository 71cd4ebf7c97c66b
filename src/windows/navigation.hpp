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

}  // namespace norvo::windows
