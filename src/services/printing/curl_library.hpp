#pragma once
// libcurl, loaded on the first download. It brings a dozen libraries of its own (two TLS stacks,
// LDAP, SASL, SSH, RTMP); loading them at exec cost the client's start-up about 16 ms, for a
// download that most runs never make.

#include <curl/curl.h>

#include "lib/result.hpp"

namespace norvo::printing {

/// The libcurl functions the logo download calls.
struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

/// The library, loaded and initialised once (thread-safe), or why it could not be loaded.
Result<const CurlApi*> curl_api();

}  // namespace norvo::printing
