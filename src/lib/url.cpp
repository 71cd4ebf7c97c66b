/*
 * Turns URL text into a Url of normalised parts, writes a Url back as text and reduces one to its
 * origin. parse_url cuts off the scheme, then the fragment and the query; parse_authority takes
 * the part before the path and sends its host to parse_host or, for a scheme that is not special,
 * to parse_opaque_host; parse_path splits the rest. Parts are stored in the form they are written
 * in, so href only joins them. A failing step ends the parse with an error and no partial Url.
 */
#include "lib/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "lib/text.hpp"

namespace norvo {
namespace {

// These character tests compare ASCII ranges and ignore the locale, so a byte of 0x80 or above
// matches none of them.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A to Z only; the bytes of a UTF-8 sequence stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

// Default ports of the special schemes; -1 marks "file", which has none.
int special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  // 0 means "not special". is_special relies on the -1 of "file" being different from it.
  return 0;
}
bool is_special(std::string_view scheme) {
  return special_default_port(scheme) != 0;
}

// Names the part of a URL being written, and so which bytes must be escaped there. Path and
// Userinfo build on Query, but the apostrophe of SpecialQuery is in neither.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so an escape already in the input is not encoded twice: %20 stays
// %20. Control and non-ASCII bytes are in every set: the two bytes C3 A9 become %C3%A9.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned: a negative char shifted right would index before the start of kHex.
  for (unsigned char c : in) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Decoding cannot fail, because a "%" without two hex digits after it is kept: "%41%zz" becomes
// "A%zz". parse_host later refuses a "%" that is left in a domain.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Forbidden host code points; a domain also forbids C0 controls, "%" and DEL.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// A domain has been decoded once before this test, so a remaining "%" is a stray one or a double
// escape: %2541 becomes %41 and is refused.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as 0. A lone "0" never loses its digit, since both prefix tests need two
  // characters.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap lies above 2^32, the largest limit parse_ipv4 uses, and one more step from it still
    // fits in 64 bits, so a long digit string cannot wrap round to a small value.
    if (value > 0xffffffffffULL) value = 0xffffffffffULL;  // saturate: already out of range
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a test. Empty
// parts are kept: "a..b" gives three. The views point into the text of `s`, which must outlive
// them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Looks at the last label only, after dropping one trailing dot. "a.09" therefore counts as a
// number and fails in parse_ipv4 instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("invalid IPv4 address");
  }
  // The last part fills all the bytes that the earlier parts leave. "1.256" has two parts, so the
  // limit is 1 << 24 and the sum is 256 + (1 << 24), written as 1.0.1.0.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 255);
    if (shift) out += '.';
  }
  return out;
}

// Takes the address without its brackets and returns it with them. `index` is the next piece to
// fill; `compress` is the index just after the gap left by "::", or -1 while there was none.
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Past the end this gives NUL, which is no hex digit, colon or dot, so looking ahead needs no
  // bounds test of its own.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  auto fail = [] { return err("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      // The gap uses up one index, so "::" stands for at least one zero piece. With `compress`
      // set, a second "::" fails, as the number of zeros in each would be unclear.
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hex are the start of a dotted IPv4 tail, so go back and read them
      // as decimal. The tail fills two pieces, hence `index` may be 6 at most.
      p -= static_cast<std::size_t>(length);
      if (index > 6) return fail();
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused here: "01" fails, while a single "0" is fine.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two decimal numbers share one piece: 192.168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. `index`
        // moves on after the second and the fourth.
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(
            pieces[static_cast<std::size_t>(index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end fails, as in "1:". "1::" gets past this because its second colon
      // is still to come.
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in between.
    // For "1::2", `compress` is 2 and `index` 3, so one swap exchanges pieces 2 and 7.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(index)],
                pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes "::". Only a
      // run at the very start has to write both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = pieces[static_cast<std::size_t>(i)];
    std::string h;
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL Standard asks (non-transitional, no STD3 rules).
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string folded = lower(domain);
  bool has_alabel = folded.rfind("xn--", 0) == 0 || folded.find(".xn--") != std::string::npos;
  // Plain ASCII needs lowercasing only. A name with an "xn--" label goes through libidn2 even when
  // it is all ASCII.
  if (ascii && !has_alabel) return folded;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  // Frees the buffer from libidn2 on the error return as well as after lower() has copied it.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || !out) return err(std::string("invalid domain: ") + idn2_strerror(rc));
  return lower(out);
}

// The host of a scheme that is not special is neither decoded, lowercased nor read as IPv4:
// "EX%41" stays "EX%41". Only brackets get the same treatment as in parse_host.
Result<std::string> parse_opaque_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return err("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  for (unsigned char c : in) {
    if (forbidden_host(c)) return err("invalid host");
  }
  std::string out;
  percent_encode(out, in, EncodeSet::C0);
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || lower(s) == "%2e";
}
// Escaped dots count as dots in either letter case, so ".%2E" goes up one level just as ".." does.
bool is_double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits a hierarchical path into normalised segments (dot segments resolved).
std::vector<std::string> parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  if (in.empty()) {
    if (special) segments.emplace_back();
    return segments;
  }
  // The leading separator belongs to the path-start state.
  if (in[0] == '/' || (special && in[0] == '\\')) in.remove_prefix(1);
  std::size_t start = 0;
  // `i` also takes the value in.size(), so that the end closes the last segment. "a/" gives "a"
  // and an empty segment, which keeps the trailing slash.
  for (std::size_t i = 0; i <= in.size(); ++i) {
    bool end = i == in.size();
    bool sep = !end && (in[i] == '/' || (special && in[i] == '\\'));
    if (!end && !sep) continue;
    std::string_view seg = in.substr(start, i - start);
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so "/../a" is the same as "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one to keep the slash: "/a/b/.." is written as
      // "/a/".
      if (end) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (end) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(encoded, seg, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    start = i + 1;
  }
  return segments;
}

// Parses "userinfo@host:port" of an authority into `url`.
Result<void> parse_authority(std::string_view auth, Url& url, bool special) {
  // The last "@" ends the userinfo and the first colon in it starts the password, so "a:b@c@host"
  // gives the user "a" and the password "b%40c". Without a colon all of it is the username.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    percent_encode(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      percent_encode(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    if (auth.empty()) return err("missing host");
  }
  std::string_view host = auth;
  std::string_view port;
  bool has_port = false;
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    // Colons between brackets belong to an IPv6 address: "[::1]:8080" is split at the colon after
    // the bracket.
    if (auth[i] == ':' && !in_brackets) {
      host = auth.substr(0, i);
      port = auth.substr(i + 1);
      has_port = true;
      break;
    }
  }
  if (host.empty()) {
    if (special && url.scheme != "file") return err("missing host");
    if (has_port || !url.username.empty() || !url.password.empty()) return err("missing host");
  }
  if (url.scheme == "file") {
    if (has_port) return err("file URL with port");
  }
  if (!host.empty()) {
    auto parsed = special ? parse_host(host) : parse_opaque_host(host);
    if (!parsed) return std::move(parsed).take_error();
    url.host = *parsed;
    if (url.scheme == "file" && *url.host == "localhost") url.host = "";
  } else {
    url.host = "";
  }
  if (has_port && !port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_digit)) return err("invalid port");
    std::size_t digits = port.find_first_not_of('0');
    // Leading zeros do not count towards the five digits, and longer numbers are refused before
    // strtoul sees them. 65536 passes this test and fails the next one.
    if (digits != std::string_view::npos && port.size() - digits > 5) return err("invalid port");
    unsigned long value = std::strtoul(std::string(port).c_str(), nullptr, 10);
    if (value > 65535) return err("invalid port");
    if (static_cast<int>(value) != special_default_port(url.scheme)) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  return ok();
}

}  // namespace

// The order matters: decode, map to ASCII, then look for forbidden characters. An escaped
// delimiter is caught that way: "a%2Fb" becomes "a/b" and is refused.
Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return err("empty host");
  if (input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return err("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ascii->empty()) return err("empty host");
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) return err("forbidden host code point");
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

Result<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  // `rest` and `query_text` are views into `text`, so `text` must stay unchanged from here on. The
  // Url gets its own copies.
  std::string_view rest = text;

  Url url;
  if (rest.empty() || !is_alpha(rest[0])) return err("missing scheme");
  std::size_t colon = 1;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return err("missing scheme");
  url.scheme = lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  bool special = is_special(url.scheme);

  // Fragment and query come off the end first; neither contains the other's delimiter first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // Set even when nothing follows the "#", so href can tell an empty fragment from none and
    // writes the "#" again.
    url.fragment.emplace();
    percent_encode(*url.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  // Searched for after the fragment is gone: in "a:b#c?d" the "?" belongs to the fragment and
  // there is no query.
  auto query_start = rest.find('?');
  std::string_view query_text;
  if (query_start != std::string_view::npos) {
    query_text = rest.substr(query_start + 1);
    rest = rest.substr(0, query_start);
  }

  // Special schemes take a backslash for a slash, both around the authority and in parse_path.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    if (url.scheme == "file") {
      if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        if (auto r = parse_authority(rest.substr(0, end), url, true); !r)
          return std::move(r).take_error();
        rest.remove_prefix(end);
      } else {
        url.host = "";
      }
    } else {
      while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      if (auto r = parse_authority(rest.substr(0, end), url, true); !r)
        return std::move(r).take_error();
      rest.remove_prefix(end);
    }
    url.path = parse_path(rest, true);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    // Only "/" ends the authority here; a backslash before it becomes part of the host, where
    // parse_opaque_host refuses it.
    std::size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    if (auto r = parse_authority(rest.substr(0, end), url, false); !r)
      return std::move(r).take_error();
    rest.remove_prefix(end);
    url.path = parse_path(rest, false);
  } else if (!rest.empty() && rest[0] == '/') {
    url.path = parse_path(rest, false);
  } else {
    // An opaque path is one string in a single entry, not split at slashes and with no dot
    // segments resolved, as in "mailto:a@b".
    url.opaque_path = true;
    url.path.emplace_back();
    percent_encode(url.path.back(), rest, EncodeSet::C0);
  }

  // Tests the position, not the text, so that "a:b?" keeps its empty query.
  if (query_start != std::string_view::npos) {
    url.query.emplace();
    percent_encode(*url.query, query_text, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  return url;
}

std::string Url::path_text() const {
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  // The slash goes before each segment: no segments give "", one empty segment gives "/".
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    // Without a host, a path that starts with an empty segment would be written as "//p", and
    // parsing it again would take "p" for the host. "foo:/.//p" keeps its form this way.
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Origin> origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::move(parsed).take_error();
  // A blob URL carries the origin of the document that made it.
  if (parsed->scheme == "blob" && parsed->opaque_path) {
    auto inner = parse_url(parsed->path_text());
    // If the inner URL fails to parse or has another scheme, `parsed` stays the blob URL, which
    // has no host and ends in the error below.
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) parsed = std::move(inner);
  }
  if (!parsed->host || parsed->host->empty()) return err("URL has an opaque origin");
  return Origin{parsed->scheme, *parsed->host, parsed->port};
}

}  // namespace norvo
