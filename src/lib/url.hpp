#pragma once
// URL parsing, normalisation and origins, following the WHATWG URL Standard: the one parser of the
// navigation policy and the command gate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace norvo {

/// An absolute URL in its normalised form: lower-case scheme, hosts serialised (punycode domains,
/// dotted IPv4, bracketed compressed IPv6), default ports dropped, paths percent-encoded.
struct Url {
  std::string scheme;  // without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised host; absent for URLs without authority
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  bool opaque_path = false;           // "about:blank", "mailto:x": one path string
  std::vector<std::string> path;      // segments, or the single opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// The path as text: the opaque path, or "/" before every segment.
  std::string path_text() const;
  /// The whole URL in its normalised text form.
  std::string href() const;
};

/// Parses an absolute URL (no base). Returns an error for anything the URL Standard refuses.
Result<Url> parse_url(std::string_view input);

/// Parses and serialises a host as a special-scheme URL does ("Bücher.de" -> "xn--bcher-kva.de",
/// "0x7f.1" -> "127.0.0.1", "[0:0::1]" -> "[::1]"). Input is UTF-8, percent-encoding allowed.
Result<std::string> parse_host(std::string_view input);

/// The origin of a URL with a host: scheme, serialised host, and port (absent for the scheme's
/// default port). Two pages are the same origin exactly when these compare equal.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

/// The origin of `url` (of the inner URL for "blob:http(s)://..."). An error when the URL does
/// not parse or has an opaque origin (no host: "about:blank", "data:...", "file:///x").
Result<Origin> origin_of(std::string_view url);

}  // namespace norvo
