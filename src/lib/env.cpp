#include "lib/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace norvo {
namespace {

std::shared_mutex& env_lock() {
  // Never destroyed: the heartbeat thread still reads the environment while the process exits.
  static auto* lock = new std::shared_mutex;
  return *lock;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  std::string key(name);
  std::shared_lock guard(env_lock());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<void> set_env(std::string_view name, std::string_view value) {
  std::string key(name);
  std::string val(value);
  std::unique_lock guard(env_lock());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) {
    int e = errno;
    return err("failed to set environment variable `" + key + "` to `" + val +
               "`: " + os_error_text(e));
  }
  return ok();
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace norvo
