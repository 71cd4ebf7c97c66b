#include "services/printing/http_get.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace norvo::printing {
namespace {

struct CurlDelete {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t max;
  bool too_large = false;
};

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

}  // namespace

HttpGetOutcome http_get(const std::string& url, const HttpGetOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpGetOutcome out;
  auto fail = [&](HttpGetStage stage, std::string description) {
    out.failure = HttpGetFailure{stage, std::move(description)};
    return std::move(out);
  };
  if (url.find('\0') != std::string::npos)
    return fail(HttpGetStage::request, "URL using bad/illegal format or missing URL");
  std::unique_ptr<CURL, CurlDelete> curl(curl_easy_init());
  if (!curl) return fail(HttpGetStage::request, "cannot start the HTTP client");

  char error[CURL_ERROR_SIZE] = {};
  Sink sink{&out.body, options.max_body};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the URL is sent exactly as given
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options.limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // name lookups must not use SIGALRM in our threads
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return out;
  std::string description =
      sink.too_large ? "the response is larger than " + std::to_string(options.max_body) + " bytes"
      : error[0] != '\0' ? std::string(error)
                         : std::string(curl_easy_strerror(code));
  const bool body_started = !out.body.empty() || sink.too_large;
  const HttpGetStage stage =
      before_body(code) || !body_started ? HttpGetStage::request : HttpGetStage::body;
  out.body.clear();
  out.body.shrink_to_fit();
  return fail(stage, std::move(description));
}

}  // namespace norvo::printing
