// Images: GS v 0 rasters, ESC * bit images, GS ( L / GS 8 L graphics.
#include <algorithm>
#include <cstdio>

#include "escpos_bytes.hpp"
#include "escpos_frame.hpp"
#include "interpreter.hpp"

namespace norvo::virtual_printer::detail {

// Decodes three kinds of picture into Raster objects with one bit for each dot. Raster commands go
// straight onto the paper as blocks, bit images join the text on the current line, and graphics
// are stored until a print function places them. Sizes are cut to the data received, the paper or
// the height limit before pixels are copied. partial_raster() reuses raster_command() for a
// picture whose data stopped early.
bool Interpreter::raster_command(std::span<const std::uint8_t> b, std::size_t have) {
  const std::uint8_t m = b[3];
  if (!(m <= 3 || (m >= '0' && m <= '3'))) return false;
  Raster r;
  // Bit 0 doubles the width and bit 1 the height. The digits '0' to '3' have the same low bits as
  // 0 to 3, so both forms work.
  r.scale_x = (m & 1) ? 2 : 1;
  r.scale_y = (m & 2) ? 2 : 1;
  r.bytes_per_row = static_cast<int>(u16_at(b, 4));
  const std::size_t need_bytes = static_cast<std::size_t>(r.bytes_per_row) * u16_at(b, 6);
  have = std::min(have, need_bytes);
  r.width = r.bytes_per_row * 8;
  // Only whole rows are kept: 1000 bytes at 48 a row give 20 rows, and the last 40 bytes are
  // dropped. A width of zero must not reach the division.
  r.rows = r.bytes_per_row == 0 ? 0 : static_cast<int>(have / r.bytes_per_row);
  r.rows = std::min(r.rows, kMaxHeight);
  r.bits.assign(b.begin() + 8,
                b.begin() + 8 + static_cast<std::ptrdiff_t>(r.rows) * r.bytes_per_row);
  new_block();
  // Cropping comes before place_block() so that dots past the paper do not use up the raster
  // budget.
  crop_width(r, doc_.width);
  place_block(std::move(r), "");
  return true;
}

// Prints the rows that did arrive and notes how many bytes were missing. It consumes the whole
// input in either case, so no picture data is later read as commands.
std::size_t Interpreter::partial_raster(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || !raster_command(b, b.size() - 8)) {
    add_marker(b);
    return b.size();
  }
  const std::size_t need_bytes = u16_at(b, 4) * u16_at(b, 6);
  char note[96];
  std::snprintf(note, sizeof note, "[GS v 0: %zu of %zu raster bytes]", b.size() - 8, need_bytes);
  note_line(note);
  return b.size();
}

bool Interpreter::bit_image(std::span<const std::uint8_t> b) {
  const std::uint8_t m = b[2];
  if (m != 0 && m != 1 && m != 32 && m != 33) return false;
  const int per_column = m < 32 ? 1 : 3;
  const int scale_x = (m == 0 || m == 32) ? 2 : 1;
  // Modes with 8 dots are stretched three times, so they come out 24 dots high like the 24-dot
  // modes.
  const int scale_y = m < 32 ? 3 : 1;
  int columns = static_cast<int>(u16_at(b, 3));
  // The first item on a line fixes its alignment, whether it is a character or an image.
  if (pending_.empty() && pending_images_.empty()) line_start();
  // With an area of 576, 500 dots used and double width, 38 columns fit.
  columns = std::min(columns, std::max(0, (area() - used_) / scale_x));  // the rest is lost
  Raster r;
  r.scale_x = scale_x;
  r.scale_y = scale_y;
  r.rows = per_column * 8;
  r.width = columns;
  r.bytes_per_row = (columns + 7) / 8;
  r.bits.assign(static_cast<std::size_t>(r.rows) * r.bytes_per_row, 0);
  // Over budget, the image is dropped but the command still counts as handled.
  if (!spend(r.bits.size())) return true;
  for (int col = 0; col < columns; ++col) {
    for (int k = 0; k < per_column; ++k) {
      const std::uint8_t v = b[5 + static_cast<std::size_t>(col) * per_column + k];
      for (int bit = 0; bit < 8; ++bit) {
        if (!(v & (0x80 >> bit))) continue;
        // Data runs down each column, top byte first: byte 1, bit 3 is row 11.
        const int row = k * 8 + bit;
        r.bits[static_cast<std::size_t>(row) * r.bytes_per_row + col / 8] |=
            static_cast<std::uint8_t>(0x80 >> (col % 8));
      }
    }
  }
  // This x is relative to the line; flush_line() adds the margin and alignment.
  r.x = used_;
  used_ += columns * scale_x;
  pending_images_.push_back(std::move(r));
  return true;
}

bool Interpreter::graphics(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return false;
  const std::uint8_t fn = p[1];
  if (fn == 50 || fn == 2) {  // print the stored graphics
    new_block();
    if (graphics_) {
      place_block(*graphics_, "");
      // Stored graphics print once. Another print function does nothing more than close the line
      // until new data is stored.
      graphics_.reset();
    }
    return true;
  }
  if (fn == 49 || fn == 1) return true;  // dot density: this printer has one
  if ((fn != 112 && fn != 113) || p.size() < 10) return false;
  const int scale_x = p[3] == 2 ? 2 : 1, scale_y = p[4] == 2 ? 2 : 1;
  const int w = static_cast<int>(u16_at(p, 6)), h = static_cast<int>(u16_at(p, 8));
  const auto data = p.subspan(10);
  // The work and memory follow the data bytes present, not the announced size.
  const std::size_t row_bytes = (static_cast<std::size_t>(w) + 7) / 8;
  const std::size_t col_bytes = (static_cast<std::size_t>(h) + 7) / 8;
  const int kept_w = std::min(w, doc_.width / scale_x);
  int rows = std::min(h, kMaxHeight / scale_y);
  int cols = kept_w;
  if (fn == 112 && row_bytes > 0) {
    // Rounding up keeps a partial last row: 95 bytes at 10 a row give 10 rows. It also keeps each
    // row's start within the data, so the subtraction in the copy loop cannot wrap.
    rows = static_cast<int>(std::min<std::size_t>(rows, (data.size() + row_bytes - 1) / row_bytes));
  } else if (fn == 113 && col_bytes > 0) {
    cols = static_cast<int>(std::min<std::size_t>(cols, (data.size() + col_bytes - 1) / col_bytes));
    // Each byte holds 8 dots of one column, so 3 bytes can never fill more than 24 rows, however
    // tall the picture claims to be.
    rows = static_cast<int>(std::min<std::size_t>(rows, data.size() * 8));
  }
  Raster r;
  r.scale_x = scale_x;
  r.scale_y = scale_y;
  r.rows = rows;
  r.width = kept_w;
  r.bytes_per_row = (kept_w + 7) / 8;
  r.bits.assign(static_cast<std::size_t>(r.rows) * r.bytes_per_row, 0);
  if (fn == 112) {  // rows of dots: copy the bytes within the paper, clear the dots past it
    for (int y = 0; y < r.rows; ++y) {
      const std::size_t from = y * row_bytes;
      const std::size_t n = std::min<std::size_t>(r.bytes_per_row, data.size() - from);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), n,
                  r.bits.begin() + static_cast<std::ptrdiff_t>(y) * r.bytes_per_row);
      // With kept_w = 20 the last byte keeps its top 4 bits. A row that ran short of data has not
      // filled that byte, so it needs no mask.
      if (kept_w % 8 != 0 && n == static_cast<std::size_t>(r.bytes_per_row)) {
        r.bits[static_cast<std::size_t>(y) * r.bytes_per_row + n - 1] &=
            static_cast<std::uint8_t>(0xFF << (8 - kept_w % 8));
      }
    }
  } else {  // columns of dots
    for (int x = 0; x < cols; ++x) {
      for (int y = 0; y < r.rows; ++y) {
        const std::size_t at = x * col_bytes + y / 8;
        if (at < data.size() && (data[at] & (0x80 >> (y % 8)))) {
          r.bits[static_cast<std::size_t>(y) * r.bytes_per_row + x / 8] |=
              static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
      }
    }
  }
  // Equal row bytes and row counts are what mark a plane of the same picture; any other size
  // replaces the stored one.
  if (graphics_ && graphics_->bytes_per_row == r.bytes_per_row && graphics_->rows == r.rows) {
    // Another colour plane of the same picture: every plane is ink on thermal paper.
    for (std::size_t i = 0; i < r.bits.size(); ++i) graphics_->bits[i] |= r.bits[i];
  } else {
    graphics_ = std::move(r);
  }
  return true;
}

}  // namespace norvo::virtual_printer::detail
