#include "commands/gate.hpp"

#include <algorithm>
#include <cctype>

namespace norvo::commands {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

std::optional<UrlOrigin> split_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  const auto scheme = url.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  UrlOrigin o;
  o.scheme = lower(scheme);
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    o.host = lower(host);
    if (!port.empty()) {
      if (port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
      }
      const int p = std::stoi(std::string(port));
      if (p > 65535) return std::nullopt;
      o.port = p;
      o.explicit_port = true;
      return o;
    }
  }
  o.port = default_port(o.scheme);
  return o;
}

CallOrigin classify_origin(std::string_view page_url, std::string_view frontend_location,
                           std::span<const std::string> custom_schemes) {
  const auto page = split_origin(page_url);
  if (!page) return CallOrigin::Remote;
  if (std::any_of(custom_schemes.begin(), custom_schemes.end(),
                  [&](const std::string& s) { return lower(s) == page->scheme; })) {
    return CallOrigin::Local;
  }
  const auto frontend = split_origin(frontend_location);
  if (frontend && !frontend->host.empty() && same_origin(*page, *frontend)) {
    return CallOrigin::Local;
  }
  return CallOrigin::Remote;
}

bool remote_pattern_matches(std::string_view pattern, std::string_view page_url) {
  const auto p = split_origin(pattern);
  const auto u = split_origin(page_url);
  if (!p || !u || p->host.empty()) return false;
  // A pattern without a port stands for its scheme's default port: another port of the same host
  // is another origin (another server), not the POS page.
  return same_origin(*p, *u);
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
  if (run_key.empty() || run_key.size() != call_key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < run_key.size(); ++i) {
    diff |= static_cast<unsigned char>(run_key[i] ^ call_key[i]);
  }
  return diff == 0;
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
