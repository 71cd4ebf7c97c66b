#include "commands/gate.hpp"

#include <algorithm>
#include <cctype>

#include "lib/url.hpp"
#include "shell/invoke_key.hpp"

namespace norvo::commands {

CallOrigin classify_origin(std::string_view page_url, std::string_view frontend_location,
                           std::span<const std::string> custom_schemes) {
  const auto page = parse_url(page_url);
  if (!page) return CallOrigin::Remote;
  if (std::any_of(custom_schemes.begin(), custom_schemes.end(), [&](const std::string& s) {
        return std::equal(s.begin(), s.end(), page->scheme.begin(), page->scheme.end(),
                          [](unsigned char a, char b) { return std::tolower(a) == b; });
      })) {
    return CallOrigin::Local;
  }
  const auto page_origin = origin_of(page_url);
  const auto frontend_origin = origin_of(frontend_location);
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
  if (it == config.access.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const AccessGrant& g) {
    const bool origin_ok =
        g.origin == AccessGrant::Origin::Local
            ? origin == CallOrigin::Local
            : origin == CallOrigin::Remote && remote_pattern_matches(g.remote_pattern, page_url);
    if (!origin_ok) return false;
    return std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end() ||
           std::find(g.webviews.begin(), g.webviews.end(), webview_label) != g.webviews.end();
  });
}

bool key_matches(std::string_view run_key, std::string_view call_key) {
  return shell::invoke_key_matches(run_key, call_key);
}

std::optional<shell::Reply> gate_call(const GateContext& gate, const shell::InvokeCall& call,
                                      std::string_view call_key, const GateHandler& program,
                                      const GateHandler& builtin, std::ostream& diagnostics) {
  if (!key_matches(gate.run_key, call_key)) {
    // Neither key nor any page-supplied text goes into the line.
    diagnostics << "norvo shell: the invocation key of a page call did not match; call dropped"
                << std::endl;
    return std::nullopt;
  }
  if (!is_builtin(call.command)) {
    if (auto reply = program ? program(call) : std::nullopt) return reply;
    return shell::Reply::failure("Command " + call.command + " not found");
  }
  const auto origin =
      classify_origin(call.page_url, gate.config->frontend_location, gate.custom_schemes);
  if (!builtin_granted(*gate.config, call.command, origin, call.page_url, call.window_label,
                       call.webview_label)) {
    return shell::Reply::failure("Command " + call.command + " not allowed by ACL");
  }
  if (auto reply = builtin ? builtin(call) : std::nullopt) return reply;
  return shell::Reply::failure("Command " + call.command + " not supported");
}

}  // namespace norvo::commands
