#include "services/printing/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace norvo::printing {
namespace {

// The soname the client is built against (curl's ABI 4); found the way the loader finds any
// library of the client, never by a path from the page or the configuration.
constexpr const char* kSoname = "libcurl.so.4";

template <class F>
bool bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

Result<const CurlApi*> load() {
  void* library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);  // stays loaded for the run
  if (library == nullptr) {
    const char* why = dlerror();
    return err(std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  static CurlApi api{};
  CURLcode (*global_init)(long) = nullptr;
  if (!bind(library, "curl_global_init", global_init) ||
      !bind(library, "curl_easy_init", api.easy_init) ||
      !bind(library, "curl_easy_cleanup", api.easy_cleanup) ||
      !bind(library, "curl_easy_setopt", api.easy_setopt) ||
      !bind(library, "curl_easy_perform", api.easy_perform) ||
      !bind(library, "curl_easy_strerror", api.easy_strerror)) {
    return err(std::string(kSoname) + " lacks a function the client needs");
  }
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return err(std::string(kSoname) + " could not initialise");
  }
  return &api;
}

}  // namespace

Result<const CurlApi*> curl_api() {
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

}  // namespace norvo::printing
