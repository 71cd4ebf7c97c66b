#include "services/printing/image/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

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

// Four lanes with the compiler's vector extension (SSE on x86-64, NEON on arm64): the vertical pass
// is most of the work and -O2 does not vectorise it by itself.
using F4 = float __attribute__((vector_size(16)));
using U4 = std::uint8_t __attribute__((vector_size(4)));

// acc[i] += w * row[i] for i < n.
void accumulate_row(float* acc, const std::uint8_t* row, std::size_t n, float w) {
  const F4 wv = {w, w, w, w};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    U4 b;
    F4 a;
    std::memcpy(&b, row + i, sizeof b);
    std::memcpy(&a, acc + i, sizeof a);
    a += wv * __builtin_convertvector(b, F4);
    std::memcpy(acc + i, &a, sizeof a);
  }
  for (; i < n; ++i) acc[i] += w * float(row[i]);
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
  const std::uint64_t column = std::uint64_t{src_width} * 4 * sizeof(float);
  return output + column + taps_bytes(src_width, width) + taps_bytes(src_height, height);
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

  std::vector<float> column(row_len);  // one row after the vertical pass
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* wy = ty.weights.data() + std::size_t{y} * ty.count;
    const std::size_t count_y = ty.used[y];
    const std::uint8_t* first_row = src.pixels.data() + std::size_t{ty.first[y]} * row_len;
    std::fill(column.begin(), column.end(), 0.0f);
    for (std::size_t k = 0; k < count_y; ++k) {
      const float w = wy[k];
      if (w == 0.0f) continue;
      accumulate_row(column.data(), first_row + k * row_len, row_len, w);
    }

    std::uint8_t* grey = out.pixels.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* wx = tx.weights.data() + std::size_t{x} * tx.count;
      const std::size_t count_x = tx.used[x];
      const float* in = column.data() + std::size_t{tx.first[x]} * stride;
      if (colour) {
        float r = 0.0f, g = 0.0f, b = 0.0f;
        for (std::size_t k = 0; k < count_x; ++k, in += stride) {
          r += wx[k] * in[0];
          g += wx[k] * in[1];
          b += wx[k] * in[2];
        }
        const float l = 0.2126f * to_8(r) + 0.7152f * to_8(g) + 0.0722f * to_8(b);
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
