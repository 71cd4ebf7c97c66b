#include "services/printing/image/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvo::printing::image {
namespace {

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The taps of every output position along one axis, padded to the same count.
struct Taps {
  std::size_t count = 0;             // taps per output position
  std::vector<std::uint32_t> first;  // first input index per output position
  std::vector<std::uint32_t> used;   // taps in the window of each output position, <= count
  std::vector<float> weights;        // count per output position, summing to 1
};

std::size_t tap_count(std::uint32_t in, std::uint32_t out) {
  if (in == out) return 1;
  const double stretch = std::max(1.0, double(in) / double(out));  // shrinking widens the kernel
  return std::size_t(std::ceil(3.0 * stretch)) * 2 + 1;
}

// What make_taps allocates: first, used and the weights, and one window of doubles.
std::uint64_t taps_bytes(std::uint32_t in, std::uint32_t out) {
  const std::uint64_t count = tap_count(in, out);
  return std::uint64_t{out} * (2 * sizeof(std::uint32_t) + count * sizeof(float)) +
         count * sizeof(double);
}

// Rows of floats the vertical pass keeps: one output row reads at most this many consecutive
// input rows, and never more than the image has.
std::size_t ring_slots(std::uint32_t in, std::uint32_t out) {
  return std::min<std::size_t>(tap_count(in, out), std::max<std::uint32_t>(in, 1));
}

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.used.assign(out, 1);
  if (in == out) {  // identity: the kernel is 1 at 0 and 0 at every other integer
    t.count = 1;
    t.weights.assign(out, 1.0f);
    for (std::uint32_t o = 0; o < out; ++o) t.first[o] = o;
    return t;
  }
  const double scale = double(in) / double(out);
  const double stretch = std::max(1.0, scale);
  const double support = 3.0 * stretch;
  t.count = tap_count(in, out);
  t.weights.assign(std::size_t{out} * t.count, 0.0f);
  std::vector<double> w(t.count);
  // Windows clipped at an edge keep fewer taps; renormalising gives the edge pixels their weight.
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    const auto lo = std::int64_t(std::max(0.0, std::floor(centre - support)));
    const auto hi = std::int64_t(std::min(double(in), std::ceil(centre + support)));
    const std::size_t n = std::min<std::size_t>(std::size_t(hi - lo), t.count);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = lanczos3((double(lo) + double(k) + 0.5 - centre) / stretch);
      sum += w[k];
    }
    t.first[o] = std::uint32_t(lo);
    t.used[o] = std::uint32_t(n);
    float* dst = t.weights.data() + std::size_t{o} * t.count;
    for (std::size_t k = 0; k < n; ++k) dst[k] = float(w[k] / sum);
  }
  return t;
}

// Four lanes with the compiler's vector extension (SSE on x86-64, NEON on arm64): -O2 does not
// vectorise these loops by itself.
using F4 = float __attribute__((vector_size(16)));
using U4 = std::uint8_t __attribute__((vector_size(4)));

// Sixteen bytes to sixteen floats (exact, whatever the instructions).
void load16(const std::uint8_t* p, F4& a, F4& b, F4& c, F4& d) {
#if defined(__SSE2__)
  // GCC turns the generic conversion into one scalar conversion per byte.
  const __m128i zero = _mm_setzero_si128();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  a = F4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
  b = F4(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
  c = F4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
  d = F4(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
#else
  F4* out[4] = {&a, &b, &c, &d};
  for (int q = 0; q < 4; ++q) {
    U4 bytes;
    std::memcpy(&bytes, p + 4 * q, sizeof bytes);
    *out[q] = __builtin_convertvector(bytes, F4);
  }
#endif
}

// One input row as floats (exact).
void to_floats(float* out, const std::uint8_t* row, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    F4 f[4];
    load16(row + i, f[0], f[1], f[2], f[3]);
    std::memcpy(out + i, f, sizeof f);
  }
  for (; i < n; ++i) out[i] = float(row[i]);
}

// out[i] = sum over k of w[k] * rows[k][i], for i < n, k ascending (the order fixes the rounding).
// Sixteen columns at a time stay in registers across all the taps.
void vertical_pass(float* out, const float* const* rows, std::size_t n, const float* w,
                   std::size_t taps) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    F4 a0{}, a1{}, a2{}, a3{};
    for (std::size_t k = 0; k < taps; ++k) {
      const F4 wv = {w[k], w[k], w[k], w[k]};
      const float* p = rows[k] + i;
      F4 b0, b1, b2, b3;
      std::memcpy(&b0, p, sizeof b0);
      std::memcpy(&b1, p + 4, sizeof b1);
      std::memcpy(&b2, p + 8, sizeof b2);
      std::memcpy(&b3, p + 12, sizeof b3);
      a0 += wv * b0;
      a1 += wv * b1;
      a2 += wv * b2;
      a3 += wv * b3;
    }
    std::memcpy(out + i, &a0, sizeof a0);
    std::memcpy(out + i + 4, &a1, sizeof a1);
    std::memcpy(out + i + 8, &a2, sizeof a2);
    std::memcpy(out + i + 12, &a3, sizeof a3);
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    for (std::size_t k = 0; k < taps; ++k) a += w[k] * rows[k][i];
    out[i] = a;
  }
}

std::uint8_t to_8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return std::uint8_t(v + 0.5f);
}

}  // namespace

std::uint64_t resize_to_grey_bytes(std::uint32_t src_width, std::uint32_t src_height,
                                   std::uint32_t width, std::uint32_t height) {
  const std::uint64_t output = std::uint64_t{width} * height;
  const std::uint64_t row = std::uint64_t{src_width} * 4 * sizeof(float);
  const std::uint64_t slots = ring_slots(src_height, height);
  const std::uint64_t column = row + sizeof(float);
  const std::uint64_t ring = slots * (row + sizeof(const float*));
  return output + column + ring + taps_bytes(src_width, width) + taps_bytes(src_height, height);
}

GreyImage resize_to_grey(const Image& src, std::uint32_t width, std::uint32_t height) {
  GreyImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height);
  const std::size_t stride = src.channels;
  const bool colour = src.channels >= 3;
  const std::size_t row_len = std::size_t{src.width} * stride;
  const Taps tx = make_taps(src.width, width);
  const Taps ty = make_taps(src.height, height);

  // One row after the vertical pass, plus one float so that a pixel's four-lane load may run
  // past the last pixel of a three-channel row.
  std::vector<float> column(row_len + 1);
  // Input rows as floats, each converted once: row r lives in slot r % slots, and the rows of
  // one output row (at most `slots`, consecutive, moving down) never share a slot.
  const std::size_t slots = ring_slots(src.height, height);
  std::vector<float> ring(slots * row_len);
  std::vector<const float*> rows(slots);
  std::int64_t converted = -1;  // the last input row in the ring
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t first = ty.first[y], used = ty.used[y];
    for (std::uint32_t k = 0; k < used; ++k) {
      const std::uint32_t r = first + k;
      float* slot = ring.data() + (r % slots) * row_len;
      if (std::int64_t{r} > converted) {
        to_floats(slot, src.pixels.data() + std::size_t{r} * row_len, row_len);
        converted = r;
      }
      rows[k] = slot;
    }
    vertical_pass(column.data(), rows.data(), row_len,
                  ty.weights.data() + std::size_t{y} * ty.count, used);

    std::uint8_t* grey = out.pixels.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* wx = tx.weights.data() + std::size_t{x} * tx.count;
      const std::size_t count_x = tx.used[x];
      const float* in = column.data() + std::size_t{tx.first[x]} * stride;
      if (colour) {
        // Lanes 0 to 2 are r, g, b, each summed in tap order like a scalar loop; lane 3 is unused.
        F4 sum{};
        for (std::size_t k = 0; k < count_x; ++k, in += stride) {
          F4 v;
          std::memcpy(&v, in, sizeof v);
          sum += F4{wx[k], wx[k], wx[k], wx[k]} * v;
        }
        const float l = 0.2126f * to_8(sum[0]) + 0.7152f * to_8(sum[1]) + 0.0722f * to_8(sum[2]);
        grey[x] = to_8(l);
      } else {
        float v = 0.0f;
        for (std::size_t k = 0; k < count_x; ++k, in += stride) v += wx[k] * in[0];
        grey[x] = to_8(v);
      }
    }
  }
  return out;
}

}  // namespace norvo::printing::image
