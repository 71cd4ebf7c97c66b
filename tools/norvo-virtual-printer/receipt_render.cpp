/*
 * Draws an interpreted receipt into a Cairo image and offers the result as PNG bytes or as grey
 * values. render_document paints the sheet white, then walks the document's elements in order, so
 * a later element covers an earlier one. Text, event labels and the truncation note go through one
 * GlyphPainter using Pango, while raster images are written straight into the pixel memory, which
 * needs Cairo flushed before and told afterwards. The whole drawing runs under one mutex because
 * the font map is shared between threads.
 */
#include "receipt_render.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <type_traits>

namespace norvo::virtual_printer {
namespace {

constexpr double kInk = 0.0;
constexpr double kMarkerFill = 0.80;
constexpr double kMarkerText = 0.25;
constexpr double kGapGrey = 0.62;
constexpr double kCutInk = 0.20;
constexpr int kBaseline = 19;  // baseline offset inside a 24-dot cell

std::mutex g_draw_mutex;

/// One font map for every job, whatever thread draws it (the default one is per thread).
/// Guarded by g_draw_mutex; it lives as long as the process.
PangoFontMap* shared_font_map() {
  static PangoFontMap* map = pango_cairo_font_map_new();
  return map;
}

// Makes a C release function part of the deleter's type, so these unique_ptrs store no function
// pointer.
template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const { Free(p); }
};
using CairoPtr = std::unique_ptr<cairo_t, GFree<cairo_t, cairo_destroy>>;
using FontDescPtr =
    std::unique_ptr<PangoFontDescription, GFree<PangoFontDescription, pango_font_description_free>>;
struct GObjectFree {
  void operator()(void* p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectFree>;

/// Two layouts (plain and bold) of a monospace face sized so one character is one grid column.
class GlyphPainter {
 public:
  // Finds the font size by measuring: "0" is laid out at size 100 and the size is scaled so that
  // its advance equals kCellWidth. With a 12-dot cell and a "0" 60 dots wide at size 100, the
  // result is 100 * 12 / 60 = 20. A measured width of zero falls back to 20. The layouts copy the
  // description they are given, so desc can be altered and used again for the bold face.
  explicit GlyphPainter(cairo_t* cr) {
    context_.reset(pango_font_map_create_context(shared_font_map()));
    pango_cairo_update_context(cr, context_.get());
    plain_.reset(pango_layout_new(context_.get()));
    bold_.reset(pango_layout_new(context_.get()));
    FontDescPtr desc(pango_font_description_from_string("Monospace"));
    pango_font_description_set_absolute_size(desc.get(), 100.0 * PANGO_SCALE);
    pango_layout_set_font_description(plain_.get(), desc.get());
    pango_layout_set_text(plain_.get(), "0", -1);
    int w = 0, h = 0;
    pango_layout_get_size(plain_.get(), &w, &h);
    const double size = w > 0 ? 100.0 * kCellWidth * PANGO_SCALE / w : 20.0;
    pango_font_description_set_absolute_size(desc.get(), size * PANGO_SCALE);
    pango_layout_set_font_description(plain_.get(), desc.get());
    pango_font_description_set_weight(desc.get(), PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(bold_.get(), desc.get());
  }

  /// Draws one character centred in its cell(s), its baseline on the cell's baseline; the
  /// font is drawn for a Font A cell and scaled to the glyph's cell and size.
  void draw(cairo_t* cr, const Glyph& g, double cell_top) {
    PangoLayout* layout = g.bold ? bold_.get() : plain_.get();
    pango_layout_set_text(layout, g.text.c_str(), static_cast<int>(g.text.size()));
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    const double baseline = pango_layout_get_baseline(layout) / double(PANGO_SCALE);
    const double w = g.width(), h = double(g.cell_h) * g.height_mul;
    cairo_save(cr);
    // The origin goes to the middle of the cell so that the turns below pivot there, then back to
    // the corner. The two turns add up: a glyph both upside down and rotated is turned by 270
    // degrees.
    cairo_translate(cr, g.x + w / 2, cell_top + h / 2);
    if (g.upside_down) cairo_rotate(cr, M_PI);
    if (g.rotated) cairo_rotate(cr, M_PI / 2);
    cairo_translate(cr, -w / 2, -h / 2);
    // From here on coordinates are those of one Font A cell; a glyph twice as wide and twice as
    // high gets a scale of 2 by 2.
    cairo_scale(cr, w / kCellWidth, h / kCellHeight);
    // Pango places a layout by its top left corner, so the layout starts higher by its own
    // baseline. With a baseline of 18 it starts at 1 and the text stands on 19. The colour is
    // whatever source the caller has set.
    cairo_move_to(cr, (kCellWidth - logical.width) / 2.0, kBaseline - baseline);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
  }

  /// Draws a label in the Font A grid from `x`, the cell's top at `top`.
  void label(cairo_t* cr, const std::string& text, int x, int top) {
    // Each byte becomes a glyph of its own, so labels have to be ASCII.
    for (char ch : text) {
      draw(cr, Glyph{.text = std::string(1, ch), .x = x}, top);
      x += kCellWidth;
    }
  }

 private:
  std::unique_ptr<PangoContext, GObjectFree> context_;
  LayoutPtr plain_;
  LayoutPtr bold_;
};

void draw_line(cairo_t* cr, GlyphPainter& painter, const TextLine& line) {
  for (const Glyph& g : line.glyphs) {
    const int h = g.marker ? kCellHeight : g.cell_h * g.height_mul;
    // Characters of different heights share the bottom edge of the line: in a line at y 100 and 48
    // high, a 24-dot glyph starts at 124. Upside-down ones hang from the top edge instead.
    const int top = g.upside_down ? line.y : line.y + line.height - h;
    const int w = g.width();
    if (g.marker) {
      cairo_set_source_rgb(cr, kMarkerFill, kMarkerFill, kMarkerFill);
      cairo_rectangle(cr, g.x, top, w, h);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, kMarkerText, kMarkerText, kMarkerText);
    } else if (g.reverse) {
      cairo_set_source_rgb(cr, kInk, kInk, kInk);
      cairo_rectangle(cr, g.x, top, w, h);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
    } else {
      cairo_set_source_rgb(cr, kInk, kInk, kInk);
      if (g.underline > 0) {  // not printed under reversed characters, as on the printer
        // The underline turns with the character, so for an upside-down one it lies along the top
        // of the cell.
        const int uy = g.upside_down ? top : top + h - g.underline;
        cairo_rectangle(cr, g.x, uy, w, g.underline);
        cairo_fill(cr);
      }
    }
    painter.draw(cr, g, top);
  }
}

void draw_event(cairo_t* cr, GlyphPainter& painter, const Event& e, int width) {
  cairo_set_source_rgb(cr, kMarkerText, kMarkerText, kMarkerText);
  cairo_set_line_width(cr, 2);
  // A stroke is centred on its path, so insetting by 1 keeps the full 2-dot border inside the
  // event's box.
  cairo_rectangle(cr, 1, e.y + 1, width - 2, e.height - 2);
  cairo_stroke(cr);
  const int cols = static_cast<int>(e.label.size());
  // Centres the label; one wider than the paper would give a negative start, so it begins at 0 and
  // the substr below cuts it to the columns that fit.
  const int x = std::max(0, (width - cols * kCellWidth) / 2);
  painter.label(cr, e.label.substr(0, static_cast<std::size_t>(width / kCellWidth)), x, e.y);
}

// Blackens the dots set in a one-bit image, enlarging each to scale_x by scale_y pixels. Clear
// bits are skipped, so what was drawn underneath stays visible. r.bits must hold rows *
// bytes_per_row bytes, while dots falling outside the sheet are clipped one by one.
void draw_raster(cairo_surface_t* surface, const Raster& r, int width, int height) {
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < r.rows; ++row) {
    for (int byte = 0; byte < r.bytes_per_row; ++byte) {
      const std::uint8_t v = r.bits[static_cast<std::size_t>(row) * r.bytes_per_row + byte];
      if (v == 0) continue;
      for (int bit = 0; bit < 8; ++bit) {
        // The highest bit is the leftmost dot. With r.x at 0 and scale_x 2, the first bit of the
        // second byte fills columns 16 and 17.
        if (!(v & (0x80 >> bit))) continue;
        for (int sy = 0; sy < r.scale_y; ++sy) {
          const int y = r.y + row * r.scale_y + sy;
          if (y < 0 || y >= height) continue;
          auto* px =
              reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
          for (int sx = 0; sx < r.scale_x; ++sx) {
            const int x = r.x + (byte * 8 + bit) * r.scale_x + sx;
            if (x >= 0 && x < width) px[x] = 0xFF000000u;
          }
        }
      }
    }
  }
  // Tells Cairo that the pixels changed behind its back, so that later drawing does not work from
  // an outdated copy.
  cairo_surface_mark_dirty(surface);
}

void draw_cut(cairo_t* cr, const Cut& cut, int width, int height) {
  // The grey gap is painted before the dashes because both start at cut.y, and it would cover them
  // otherwise. A cut at the very end of the paper gets no gap.
  if (cut.y + kCutThickness < height) {  // paper continues: show the gap between the pieces
    cairo_set_source_rgb(cr, kGapGrey, kGapGrey, kGapGrey);
    cairo_rectangle(cr, 0, cut.y, width, std::min(kCutGap, height - cut.y));
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, kCutInk, kCutInk, kCutInk);
  // A partial cut leaves a bridge of paper in the middle.
  for (int x = 0; x < width; x += 16) {
    // x + 5 is the middle of a 10-dot dash. On 576 dots the dashes at 256 to 320 are left out, so
    // the bridge runs from 250 to 336.
    if (cut.partial && std::abs(x + 5 - width / 2) < 40) continue;
    cairo_rectangle(cr, x, cut.y, 10, kCutThickness);
  }
  cairo_fill(cr);
}

}  // namespace

void Receipt::SurfaceFree::operator()(cairo_surface_t* s) const {
  cairo_surface_destroy(s);
}

// The weights add up to 10000 and the 5000 rounds to nearest, so a pixel with equal channels keeps
// its value: 204 stays 204. Neither x nor y is checked; the caller must stay within the image.
std::uint8_t Receipt::grey(int x, int y) const {
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  const std::uint32_t px =
      reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x];
  const int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
  return static_cast<std::uint8_t>((r * 2126 + g * 7152 + b * 722 + 5000) / 10000);
}

Result<std::vector<std::uint8_t>> Receipt::png() const {
  std::vector<std::uint8_t> out;
  // Cairo delivers the PNG in pieces, and each is appended to the vector passed as closure. The
  // lambda captures nothing because it has to convert to a plain C function pointer.
  const auto append = [](void* closure, const unsigned char* data, unsigned int length) {
    auto* v = static_cast<std::vector<std::uint8_t>*>(closure);
    v->insert(v->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
  };
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface_.get(), append, &out);
  if (st != CAIRO_STATUS_SUCCESS) {
    return err(std::string("cannot encode the receipt: ") + cairo_status_to_string(st));
  }
  return out;
}

Result<Receipt> render_document(const Document& doc) {
  // Declared first and so released last: the painter and its Pango objects are gone before another
  // thread may use the font map.
  std::lock_guard lock(g_draw_mutex);
  Receipt receipt;
  receipt.width_ = doc.width;
  receipt.height_ = doc.height;
  receipt.surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, doc.width, doc.height));
  // Cairo reports a failed creation through the surface's status, not through a null pointer, so
  // this check has to come before drawing.
  if (cairo_surface_status(receipt.surface_.get()) != CAIRO_STATUS_SUCCESS) {
    return err(std::string("cannot allocate the receipt image: ") +
               cairo_status_to_string(cairo_surface_status(receipt.surface_.get())));
  }
  CairoPtr cr(cairo_create(receipt.surface_.get()));
  // A new RGB24 image starts out black, so the paper has to be painted.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  GlyphPainter painter(cr.get());
  for (const Element& e : doc.elements) {
    if (const auto* line = std::get_if<TextLine>(&e)) {
      draw_line(cr.get(), painter, *line);
    } else if (const auto* raster = std::get_if<Raster>(&e)) {
      cairo_surface_flush(receipt.surface_.get());
      draw_raster(receipt.surface_.get(), *raster, doc.width, doc.height);
    } else if (const auto* cut = std::get_if<Cut>(&e)) {
      draw_cut(cr.get(), *cut, doc.width, doc.height);
    } else if (const auto* event = std::get_if<Event>(&e)) {
      draw_event(cr.get(), painter, *event, doc.width);
    }
  }
  if (doc.truncated) {  // say so on the paper, over the last rows
    const int top = std::max(0, doc.height - kCellHeight);
    TextLine note{.y = top, .height = kCellHeight, .glyphs = {}};
    const std::string label = "[receipt longer than " + std::to_string(kMaxHeight) + " dots]";
    // The note stops at the last column on narrow paper. Its glyphs are markers, so their grey
    // fill hides whatever was printed on those rows.
    for (std::size_t i = 0; i < label.size() && int(i) < columns_for(doc.width); ++i) {
      note.glyphs.push_back(Glyph{
          .text = std::string(1, label[i]), .x = static_cast<int>(i) * kCellWidth, .marker = true});
    }
    draw_line(cr.get(), painter, note);
  }
  // grey() reads the pixel memory directly, so pending drawing must reach it before the receipt is
  // handed out.
  cairo_surface_flush(receipt.surface_.get());
  return receipt;
}

Result<Receipt> render_job(std::span<const std::uint8_t> job, int width_dots,
                           TextEncoding encoding) {
  // The job is interpreted before render_document takes the mutex, so only the drawing keeps other
  // jobs waiting.
  return render_document(interpret_escpos(job, width_dots, encoding));
}

}  // namespace norvo::virtual_printer
