// Parses arbitrary text as a URL and a host, checks the navigation policy, and checks that the
// normalised form is a fixed point (parsing href() again gives the same href()).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/url.hpp"
#include "windows/navigation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)norvo::parse_host(text);
  auto url = norvo::parse_url(text);
  if (!url) return 0;
  (void)norvo::windows::allowed_navigation(*url, "pos.norvo.example");
  const std::string href = url->href();
  auto again = norvo::parse_url(href);
  if (!again) __builtin_trap();  // our own output must parse
  if (again->href() != href) __builtin_trap();
  if (norvo::windows::allowed_navigation(*again, "pos.norvo.example") !=
      norvo::windows::allowed_navigation(*url, "pos.norvo.example")) {
    __builtin_trap();
  }
  return 0;
}
