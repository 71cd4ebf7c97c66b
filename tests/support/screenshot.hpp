#pragma once
// Screenshots of the whole screen, kept as PNG and read back as RGB: the X root window
// (import -window root), or on Wayland weston's output (weston-screenshooter; weston --debug).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace norvo::test {

struct Rgb {
  int r, g, b;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    auto i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

/// True when the tests run on a Wayland compositor rather than an X server.
inline bool on_wayland() {
  const char* backend = std::getenv("GDK_BACKEND");
  return std::getenv("WAYLAND_DISPLAY") &&
         (!std::getenv("DISPLAY") || (backend && std::string(backend) == "wayland"));
}

/// Saves the screen to `png` and returns its pixels; nullopt when capturing fails.
inline std::optional<Image> screenshot(const std::filesystem::path& png) {
  auto ppm = std::filesystem::path(png).replace_extension(".ppm");
  // weston-screenshooter writes wayland-screenshot-<time>.png into its working directory.
  const std::string capture =
      on_wayland() ? "d=$(mktemp -d) && (cd \"$d\" && weston-screenshooter >/dev/null) && mv "
                     "\"$d\"/wayland-screenshot-*.png '" +
                         png.string() + "' && rmdir \"$d\""
                   : "import -window root '" + png.string() + "'";
  std::string cmd =
      capture + " && convert '" + png.string() + "' -depth 8 'ppm:" + ppm.string() + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image image;
  in >> magic >> image.width >> image.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()),
          static_cast<std::streamsize>(image.rgb.size()));
  std::filesystem::remove(ppm);
  if (!in) return std::nullopt;
  return image;
}

/// Pixels of the rectangle that satisfy `pred`.
template <class Pred>
int count_pixels(const Image& image, int x0, int y0, int x1, int y1, Pred pred) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += pred(image.at(x, y)) ? 1 : 0;
  }
  return n;
}

}  // namespace norvo::test
