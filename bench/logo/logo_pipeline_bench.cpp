// Times the logo pipeline (decode, Lanczos-3 to the printer width, grey, threshold, pack) on one
// image file, and decoding alone, in CPU milliseconds. Usage: logo_pipeline_bench FILE MAX_WIDTH
// [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "services/printing/image/image.hpp"
#include "services/printing/image/resize.hpp"
#include "services/printing/logo.hpp"

namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU time, not wall time: the machines are shared, and the pipeline is single-threaded.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_ms();
    f();
    ms.push_back(cpu_ms() - start);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE MAX_WIDTH [RUNS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const auto max_width = std::uint32_t(std::strtoul(argv[2], nullptr, 10));
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

  std::size_t size = 0;
  const double decode = median_ms(runs, [&] {
    auto img = norvo::printing::image::decode_image(bytes);
    if (!img) std::fprintf(stderr, "%s\n", img.error().c_str()), std::exit(1);
    size = img->pixels.size();
  });
  auto decoded = norvo::printing::image::decode_image(bytes);
  const auto s = norvo::printing::logo_size(decoded->width, decoded->height, max_width);
  const double resize = median_ms(runs, [&] {
    size = norvo::printing::image::resize_to_grey(*decoded, 8 * s.bytes_per_row, s.height)
               .pixels.size();
  });
  decoded = norvo::printing::image::Image{};
  const double whole = median_ms(runs, [&] {
    auto logo = norvo::printing::logo_bytes_from_image(bytes, max_width);
    if (!logo) std::fprintf(stderr, "%s\n", logo.error().c_str()), std::exit(1);
    size = logo->size();
  });
  std::printf("decode_ms %.1f\nresize_ms %.1f\npipeline_ms %.1f\nlogo_bytes %zu\n", decode, resize,
              whole, size);
  return 0;
}
