/*
 * Decides whether a page may call a built-in command. call_granted is the entry: it classifies the
 * page's URL as local or remote, then looks for a grant of the command that fits that origin and
 * the calling window or webview. The functions keep no state, and missing data leads to refusal.
 */
#include "commands/gate.hpp"

#include <algorithm>
#include <cctype>

#include "lib/url.hpp"

namespace norvo::commands {

CallOrigin classify_origin(std::string_view page_url, std::string_view frontend_location,
                           std::span<const std::string> custom_schemes) {
  const auto page = parse_url(page_url);
  if (!page) return CallOrigin::Remote;
  // The four-iterator std::equal also compares lengths, so a scheme that is just a prefix of
  // another does not match. Only the configured scheme is lowercased; the page's is compared as
  // parse_url gives it.
  if (std::any_of(custom_schemes.begin(), custom_schemes.end(), [&](const std::string& s) {
        return std::equal(s.begin(), s.end(), page->scheme.begin(), page->scheme.end(),
                          [](unsigned char a, char b) { return std::tolower(a) == b; });
      })) {
    return CallOrigin::Local;
  }
  const auto page_origin = origin_of(page_url);
  const auto frontend_origin = origin_of(frontend_location);
  // Both origins must exist before they are compared; otherwise two URLs without an origin would
  // count as equal and be Local.
  return page_origin && frontend_origin && *page_origin == *frontend_origin ? CallOrigin::Local
                                                                            : CallOrigin::Remote;
}

bool remote_pattern_matches(std::string_view pattern, std::string_view page_url) {
  const auto p = origin_of(pattern);
  const auto u = origin_of(page_url);
  // A pattern without a port stands for its scheme's default port: another port of the same host
  // is another origin (another server), not the POS page.
  return p && u && *p == *u;
}

bool builtin_granted(const AppConfig& config, std::string_view command, CallOrigin origin,
                     std::string_view page_url, std::string_view window_label,
                     std::string_view webview_label) {
  const auto it = config.access.find(command);
  // A command with no entry in the access table is refused for local pages too.
  if (it == config.access.end()) return false;
  // One grant must fit on its own: the origin of one and the label of another do not add up.
  return std::any_of(it->second.begin(), it->second.end(), [&](const AccessGrant& g) {
    const bool origin_ok =
        g.origin == AccessGrant::Origin::Local
            ? origin == CallOrigin::Local
            : origin == CallOrigin::Remote && remote_pattern_matches(g.remote_pattern, page_url);
    if (!origin_ok) return false;
    // Either label is enough, matched exactly. A grant with both lists empty admits no caller.
    return std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end() ||
           std::find(g.webviews.begin(), g.webviews.end(), webview_label) != g.webviews.end();
  });
}

bool call_granted(const shell::AccessContext& context, const shell::InvokeCall& call) {
  if (context.config == nullptr) return false;
  const auto origin =
      classify_origin(call.page_url, context.config->frontend_location, context.custom_schemes);
  return builtin_granted(*context.config, call.command, origin, call.page_url, call.window_label,
                         call.webview_label);
}

}  // namespace norvo::commands
