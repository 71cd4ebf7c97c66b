#pragma once
// HTTP GET of one URL into memory with libcurl, for logos.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo::printing {

struct HttpGetOptions {
  std::chrono::milliseconds limit{30000};  // whole transfer: connect, redirects, headers, body
  std::size_t max_body = 256u << 20;       // a larger body is refused while it arrives
};

/// Where a failed GET stopped: before any body byte arrived, or while the body was arriving.
enum class HttpGetStage { request, body };

struct HttpGetFailure {
  HttpGetStage stage;
  std::string description;  // libcurl's description of what failed
};

struct HttpGetOutcome {
  std::vector<std::uint8_t> body;  // the final response's body, whatever its status
  std::optional<HttpGetFailure> failure;
};

/// The proxy for one request, from the standard variables.
struct ProxySettings {
  std::optional<std::string> proxy;     // nullopt: direct connection
  std::optional<std::string> no_proxy;  // hosts reached directly, comma-separated; "*" for all
};

/// For an "https" URL: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; for "http": http_proxy
/// (never HTTP_PROXY), all_proxy, ALL_PROXY; the first that is set and not empty. no_proxy or
/// NO_PROXY likewise. The one proxy also carries the redirects of that request.
ProxySettings proxy_from_environment(const std::string& scheme);

/// GETs `url` as a browser reads it (parsed and serialised: spaces and other characters
/// percent-encoded, surrounding spaces dropped, dot segments resolved), http and https only for
/// the request and every redirect, at most 10 redirects, within `options.limit` overall.
/// A URL without an http or https scheme fails before any request (nothing guesses a scheme).
/// Goes through the proxy of proxy_from_environment, except for a loopback host (localhost,
/// 127.0.0.0/8, [::1]), always reached directly. A redirect from a public address to a loopback,
/// private or link-local one is refused, judged on the addresses actually connected to.
/// A failure once the final response's headers have arrived is a body failure.
/// Sends no request headers of its own beyond libcurl's Host and "Accept: */*". The status code is
/// not examined. Never throws.
HttpGetOutcome http_get(const std::string& url, const HttpGetOptions& options = {});

}  // namespace norvo::printing
