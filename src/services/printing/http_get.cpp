#include "services/printing/http_get.hpp"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <memory>

#include "lib/env.hpp"
#include "lib/url.hpp"
#include "services/printing/address_space.hpp"
#include "services/printing/curl_library.hpp"

namespace norvo::printing {
namespace {

struct CurlDelete {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};

struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t max;
  bool too_large = false;
  // The final response's headers are complete: what fails from here on fails the body.
  bool headers_done = false;
  bool redirect_status = false;
  bool has_location = false;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Watches each response's header lines; a redirect that will be followed is not the final one.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    sink->redirect_status =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '3';
    sink->has_location = false;
    sink->headers_done = false;
  } else if (starts_with_ignoring_case(line, "location:")) {
    sink->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    sink->headers_done = !(sink->redirect_status && sink->has_location);
  }
  return size * n;
}

// The scheme of `url` in lower case ("" when it has none): letters, digits, "+", "-" and "."
// after a letter, up to the first ":". A host and port ("localhost:8080/x") parse as a scheme
// too, and are refused like one.
std::string url_scheme(const std::string& url) {
  std::string scheme;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':') return scheme;
    const bool allowed = std::isalpha(u) ||
                         (!scheme.empty() && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
    if (!allowed || u >= 0x80) return "";
    scheme += static_cast<char>(std::tolower(u));
  }
  return "";
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (len > sink->max - sink->body->size()) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->insert(sink->body->end(), data, data + len);
  return len;
}

// Failures that can only happen before a response body exists.
bool before_body(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

// The first of `names` set to a non-empty value.
std::optional<std::string> first_set(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = get_env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// The addresses the request and its redirects were sent to. Judged on the address actually
// connected to, after the name lookup, so that a name that resolves to a private address on its
// second lookup (DNS rebinding) is caught as well.
struct Hops {
  std::optional<std::string> public_address;  // the last public address a request went to
  std::optional<std::string> refused;         // why a request was stopped
};

// Called by libcurl before each request (and each redirect) is sent, once its connection is up.
int on_request_ready(void* user, char* primary_ip, char*, int, int) {
  auto* hops = static_cast<Hops*>(user);
  const std::string ip = primary_ip != nullptr ? primary_ip : "";
  const AddressSpace space = address_space(ip).value_or(AddressSpace::public_internet);
  if (space == AddressSpace::public_internet) {
    hops->public_address = ip;
    return CURL_PREREQFUNC_OK;
  }
  // As browsers keep public pages from reaching private networks: a redirect from a public
  // address never leads into this machine or its local network.
  if (hops->public_address) {
    hops->refused = "redirect from the public address " + *hops->public_address + " to the " +
                    address_space_name(space) + " address " + ip + " refused";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Browsers reach loopback hosts directly, whatever the proxy settings say.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const std::string ip =
      host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
  return address_space(ip) == AddressSpace::loopback;
}

}  // namespace

ProxySettings proxy_from_environment(const std::string& scheme) {
  ProxySettings proxy;
  // Only the lower-case http_proxy: a CGI-style HTTP_PROXY can come from a request header.
  proxy.proxy = scheme == "https"
                    ? first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                    : first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
  proxy.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return proxy;
}

HttpGetOutcome http_get(const std::string& given, const HttpGetOptions& options) {
  HttpGetOutcome out;
  auto fail = [&](HttpGetStage stage, std::string description) {
    out.failure = HttpGetFailure{stage, std::move(description)};
    return std::move(out);
  };
  if (given.find('\0') != std::string::npos)
    return fail(HttpGetStage::request, "URL using bad/illegal format or missing URL");
  // Read as a browser reads a URL written in a page: spaces and other characters percent-encoded,
  // surrounding spaces dropped. What the parser refuses goes to libcurl as given, for its error.
  const Result<Url> parsed = parse_url(given);
  const std::string url = parsed ? parsed->href() : given;
  // Checked here because libcurl would guess "http" for a URL without a scheme.
  const std::string scheme = url_scheme(url);
  if (scheme.empty())
    return fail(HttpGetStage::request, "the URL has no scheme (only http and https are allowed)");
  if (scheme != "http" && scheme != "https")
    return fail(HttpGetStage::request,
                "Protocol \"" + scheme + "\" not supported (only http and https are allowed)");
  const auto library = curl_api();
  if (!library) return fail(HttpGetStage::request, library.error());
  const CurlApi& api = **library;
  std::unique_ptr<CURL, CurlDelete> curl(api.easy_init(), CurlDelete{&api});
  if (!curl) return fail(HttpGetStage::request, "cannot start the HTTP client");

  char error[CURL_ERROR_SIZE] = {};
  Sink sink{&out.body, options.max_body};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the URL is sent exactly as given
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options.limit.count()));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // name lookups must not use SIGALRM in our threads
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // The proxy variables are read through our environment lock and handed over explicitly, so
  // libcurl never reads the environment itself ("" means no proxy, not "look it up").
  ProxySettings proxy = proxy_from_environment(scheme);
  if (parsed && parsed->host && is_loopback_host(*parsed->host)) proxy.proxy.reset();
  api.easy_setopt(c, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
  api.easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : "");
  Hops hops;
  api.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_request_ready);
  api.easy_setopt(c, CURLOPT_PREREQDATA, &hops);

  const CURLcode code = api.easy_perform(c);
  if (code == CURLE_OK) return out;
  if (hops.refused) return fail(HttpGetStage::request, *hops.refused);
  std::string description =
      sink.too_large ? "the response is larger than " + std::to_string(options.max_body) + " bytes"
      : error[0] != '\0' ? std::string(error)
                         : std::string(api.easy_strerror(code));
  const bool body_started = sink.headers_done || !out.body.empty() || sink.too_large;
  const HttpGetStage stage =
      before_body(code) || !body_started ? HttpGetStage::request : HttpGetStage::body;
  out.body.clear();
  out.body.shrink_to_fit();
  return fail(stage, std::move(description));
}

}  // namespace norvo::printing
