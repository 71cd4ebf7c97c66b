// The PNM family, our own: P1 to P6 (bitmap, grey and colour, text and binary) and P7 (PAM).
#include <cctype>
#include <string>
#include <string_view>

#include "services/printing/image/decoders.hpp"

namespace norvo::printing::image::detail {
namespace {

// Decodes bitmap, grey and colour PNM files and PAM into 8-bit samples. The second byte of the
// file selects the kind, and both header styles end up as the same width, height, depth and
// maximum, so one size check and one allocation serve all kinds. A cursor parses the header and
// also the samples of the text kinds, while binary samples are indexed from the place where the
// cursor stopped. It starts at 2, just past the magic, but at 0 when it parses a single PAM value.
struct Reader {
  Bytes bytes;
  std::size_t pos = 2;

  bool at_end() const { return pos >= bytes.size(); }
  void skip_space_and_comments() {
    while (!at_end()) {
      // A comment is skipped up to its newline, which the next turn then takes as white space.
      if (bytes[pos] == '#') {
        while (!at_end() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(bytes[pos])) {
        ++pos;
      } else {
        return;
      }
    }
  }
  // A decimal number up to 2^32 - 1 after optional white space and comments.
  bool number(std::uint64_t& v) {
    skip_space_and_comments();
    if (at_end() || !std::isdigit(bytes[pos])) return false;
    v = 0;
    while (!at_end() && std::isdigit(bytes[pos])) {
      v = v * 10 + (bytes[pos++] - '0');
      // Testing after each digit keeps v far below the 64-bit limit. On success pos rests on the
      // first byte after the digits, which the caller may still need to examine.
      if (v > 0xffffffffull) return false;
    }
    return true;
  }
  std::string_view line() {
    const std::size_t start = pos;
    while (!at_end() && bytes[pos] != '\n') ++pos;
    // The newline is consumed but left out of the view; a last line without one is still returned.
    std::string_view s(reinterpret_cast<const char*>(bytes.data()) + start, pos - start);
    if (!at_end()) ++pos;
    return s;
  }
};

// The default maximum of 1 serves the bitmap kinds, whose header states none.
struct Header {
  std::uint64_t width = 0, height = 0, depth = 1, maxval = 1;
};

Result<Header> read_pam_header(Reader& r) {
  Header h;
  // Zero marks a field as not given: a missing DEPTH fails the range check below, and a missing
  // MAXVAL fails the caller's.
  h.depth = 0;
  h.maxval = 0;
  r.line();  // rest of the "P7" line
  for (;;) {
    if (r.at_end()) return err("invalid PAM: truncated header");
    std::string_view l = r.line();
    if (l.empty() || l[0] == '#') continue;
    const std::size_t sp = l.find(' ');
    const std::string_view key = l.substr(0, sp);
    if (key == "ENDHDR") break;
    // The tuple type is not used; the depth alone sets the number of channels.
    if (key == "TUPLTYPE") continue;
    // A key without a space gets an empty value, which number() then refuses. The string must live
    // as long as the reader over it.
    const std::string value(sp == std::string_view::npos ? "" : l.substr(sp + 1));
    Reader num{Bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), 0};
    std::uint64_t v = 0;
    if (!num.number(v)) return err("invalid PAM: bad header line");
    if (key == "WIDTH")
      h.width = v;
    else if (key == "HEIGHT")
      h.height = v;
    else if (key == "DEPTH")
      h.depth = v;
    else if (key == "MAXVAL")
      h.maxval = v;
    else
      return err("invalid PAM: unknown header line");
  }
  if (h.depth < 1 || h.depth > 4) return err("unsupported PAM: depth " + std::to_string(h.depth));
  return h;
}

}  // namespace

Result<Image> decode_pnm(Bytes bytes, const DecodeLimits& limits) {
  // The caller must pass at least two bytes.
  const char kind = char(bytes[1]);
  const bool bitmap = kind == '1' || kind == '4';
  const bool text = kind >= '1' && kind <= '3';
  Reader r;
  r.bytes = bytes;
  Header h;
  if (kind == '7') {
    auto pam = read_pam_header(r);
    if (!pam) return std::move(pam).take_error();
    h = *pam;
  } else {
    h.depth = kind == '3' || kind == '6' ? 3 : 1;
    // The order of the calls is the order in the file: width, height, then the maximum unless it
    // is a bitmap.
    if (!r.number(h.width) || !r.number(h.height) || (!bitmap && !r.number(h.maxval)))
      return err("invalid PNM: bad header");
    // Exactly one white-space byte separates the header from binary samples.
    if (r.at_end() || !std::isspace(bytes[r.pos])) return err("invalid PNM: bad header");
    ++r.pos;
  }
  if (h.maxval < 1 || h.maxval > 65535) return err("invalid PNM: bad maximum value");
  // A maximum of 255 still fits one byte per sample; 256 needs two.
  const std::uint64_t sample_bits = bitmap ? 1 : h.maxval > 255 ? 16 : 8;
  if (auto c = check_native_size(limits, h.width, h.height, sample_bits * h.depth); !c)
    return std::move(c).take_error();
  const std::uint64_t samples = h.width * h.height * h.depth;
  const std::uint64_t remaining = bytes.size() - std::min(r.pos, bytes.size());
  // Text samples take at least one byte each; binary ones exactly their size.
  const std::uint64_t needed = text          ? samples
                               : kind == '4' ? (h.width + 7) / 8 * h.height
                                             : samples * (sample_bits / 8);
  // A binary bitmap 10 wide and 3 high needs 2 bytes per row, 6 in all; binary grey of that size
  // with a maximum of 1000 needs 60. For text this is only a lower bound, so the loop below still
  // checks for the end.
  if (needed > remaining) return err("invalid PNM: truncated pixel data");

  auto img = allocate_image(limits, h.width, h.height, std::uint32_t(h.depth));
  if (!img) return img;
  std::uint8_t* out = img->pixels.data();
  const std::uint8_t* in = bytes.data() + r.pos;
  if (kind == '4') {
    // Each row starts on a new byte, the leftmost pixel in the highest bit: x = 9 is bit 6 of the
    // row's second byte.
    const std::uint64_t stride = (h.width + 7) / 8;
    for (std::uint64_t y = 0; y < h.height; ++y)
      for (std::uint64_t x = 0; x < h.width; ++x)
        *out++ = (in[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // 1 is black
    return img;
  }
  for (std::uint64_t i = 0; i < samples; ++i) {
    std::uint64_t v = 0;
    // Text bitmap digits need no space between them: "0110" is four samples, which number() would
    // read as one.
    if (kind == '1') {
      r.skip_space_and_comments();
      if (r.at_end() || (bytes[r.pos] != '0' && bytes[r.pos] != '1'))
        return err("invalid PNM: bad or missing sample");
      out[i] = bytes[r.pos++] == '1' ? 0 : 255;
      continue;
    }
    if (text) {
      if (!r.number(v)) return err("invalid PNM: bad or missing sample");
    } else if (sample_bits == 16) {
      v = std::uint64_t(in[2 * i]) << 8 | in[2 * i + 1];
    } else {
      v = in[i];
    }
    // A byte can hold 200 when the maximum is 100; refusing it keeps the value passed on for
    // scaling within 0 to maxval.
    if (v > h.maxval) return err("invalid PNM: sample above the maximum value");
    out[i] = scale_to_8(std::uint32_t(v), std::uint32_t(h.maxval));
  }
  return img;
}

}  // namespace norvo::printing::image::detail
