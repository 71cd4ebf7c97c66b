/*
 * Draws a fresh random key on each request, puts it into the embedded transport script, and checks
 * the key a call carries against the run's own. The page script is returned as embedded, so the
 * key reaches only the transport script.
 */
#include "shell/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace norvo::embedded {
extern const std::string_view bridge_js;
extern const std::string_view bridge_world_js;
}  // namespace norvo::embedded

namespace norvo::shell {

Result<std::string> make_invoke_key() {
  std::array<unsigned char, 16> bits{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so each pass asks only for the
  // rest.
  while (got < bits.size()) {
    const ssize_t n = getrandom(bits.data() + got, bits.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bits) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::string bridge_page_script() {
  return std::string(embedded::bridge_js);
}

std::string bridge_transport_script(const std::string& key) {
  static constexpr std::string_view kPlaceholder = "@NORVO_INVOKE_KEY@";
  std::string script(embedded::bridge_world_js);
  if (const auto at = script.find(kPlaceholder); at != std::string::npos) {
    script.replace(at, kPlaceholder.size(), key);
  }
  return script;
}

bool invoke_key_matches(std::string_view run_key, std::string_view call_key) {
  if (run_key.empty() || run_key.size() != call_key.size()) return false;
  // Differences are gathered over the whole length; returning at the first mismatch would let
  // timing show how many leading characters were right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < run_key.size(); ++i) {
    diff |= static_cast<unsigned char>(run_key[i] ^ call_key[i]);
  }
  return diff == 0;
}

}  // namespace norvo::shell
