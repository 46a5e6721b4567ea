// The memory-map picture: time steps from left to right, blocks from top to bottom, each
// live layer's block range painted in a colour of its own, drawn with cairo as an 8 x 8 inch
// figure at 100 dots per inch. cairo is loaded the first time a picture is drawn.

#include <cairo.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <utility>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/on_demand_library.hpp"
#include "kestrova_qnf/model_writer/memory/placement.hpp"

namespace kestrova_qnf::memory_plan {

namespace {

constexpr std::size_t kMaxPictureLayers = 768;
constexpr int kSize = 800;  // 8 inches at 100 dpi
// The axes box, as fractions of the figure (left, right, bottom, top from the bottom edge).
constexpr double kLeft = 0.125 * kSize, kRight = 0.9 * kSize;
constexpr double kTop = (1.0 - 0.88) * kSize, kBottom = (1.0 - 0.11) * kSize;
constexpr double kFontSize = 10.0 * 100.0 / 72.0;  // 10 points

using Colour = std::array<int, 3>;

// The cairo functions the picture calls.
struct Cairo {
  decltype(&cairo_image_surface_create) image_surface_create;
  decltype(&cairo_surface_destroy) surface_destroy;
  decltype(&cairo_surface_flush) surface_flush;
  decltype(&cairo_surface_write_to_png) surface_write_to_png;
  decltype(&cairo_status_to_string) status_to_string;
  decltype(&cairo_create) create;
  decltype(&cairo_destroy) destroy;
  decltype(&cairo_save) save;
  decltype(&cairo_restore) restore;
  decltype(&cairo_translate) translate;
  decltype(&cairo_rotate) rotate;
  decltype(&cairo_set_source_rgb) set_source_rgb;
  decltype(&cairo_set_antialias) set_antialias;
  decltype(&cairo_set_line_width) set_line_width;
  decltype(&cairo_paint) paint;
  decltype(&cairo_rectangle) rectangle;
  decltype(&cairo_fill) fill;
  decltype(&cairo_move_to) move_to;
  decltype(&cairo_line_to) line_to;
  decltype(&cairo_stroke) stroke;
  decltype(&cairo_select_font_face) select_font_face;
  decltype(&cairo_set_font_size) set_font_size;
  decltype(&cairo_text_extents) text_extents;
  decltype(&cairo_show_text) show_text;
};

// Loads cairo on first use; ValueError naming the picture when it cannot be loaded.
const Cairo& cairo() {
  static const Cairo table = [] {
    const OnDemandLibrary lib("The memory map picture", "libcairo.so.2");
    Cairo c{};
    lib.bind(c.image_surface_create, "cairo_image_surface_create");
    lib.bind(c.surface_destroy, "cairo_surface_destroy");
    lib.bind(c.surface_flush, "cairo_surface_flush");
    lib.bind(c.surface_write_to_png, "cairo_surface_write_to_png");
    lib.bind(c.status_to_string, "cairo_status_to_string");
    lib.bind(c.create, "cairo_create");
    lib.bind(c.destroy, "cairo_destroy");
    lib.bind(c.save, "cairo_save");
    lib.bind(c.restore, "cairo_restore");
    lib.bind(c.translate, "cairo_translate");
    lib.bind(c.rotate, "cairo_rotate");
    lib.bind(c.set_source_rgb, "cairo_set_source_rgb");
    lib.bind(c.set_antialias, "cairo_set_antialias");
    lib.bind(c.set_line_width, "cairo_set_line_width");
    lib.bind(c.paint, "cairo_paint");
    lib.bind(c.rectangle, "cairo_rectangle");
    lib.bind(c.fill, "cairo_fill");
    lib.bind(c.move_to, "cairo_move_to");
    lib.bind(c.line_to, "cairo_line_to");
    lib.bind(c.stroke, "cairo_stroke");
    lib.bind(c.select_font_face, "cairo_select_font_face");
    lib.bind(c.set_font_size, "cairo_set_font_size");
    lib.bind(c.text_extents, "cairo_text_extents");
    lib.bind(c.show_text, "cairo_show_text");
    return c;
  }();
  return table;
}

// Integers drawn uniformly from [low, high) from a generator seeded with 3, as the legacy
// numpy generator draws them (masked rejection sampling of 32-bit words), so two runs give
// the same colours.
class ColourDraw {
 public:
  ColourDraw() : engine_(3) {}
  Colour next() {
    Colour c{};
    for (int& channel : c) channel = 20 + bounded(234);
    return c;
  }

 private:
  int bounded(std::uint32_t max_inclusive) {
    std::uint32_t mask = max_inclusive;
    for (int shift = 1; shift < 32; shift <<= 1) mask |= mask >> shift;
    std::uint32_t v = 0;
    do {
      v = static_cast<std::uint32_t>(engine_()) & mask;
    } while (v > max_inclusive);
    return static_cast<int>(v);
  }
  std::mt19937 engine_;
};

// Tick positions for the range [0, hi]: steps of 1, 2, 2.5 or 5 times a power of ten,
// at most about eight intervals.
std::vector<double> ticks(double hi) {
  if (hi <= 0) return {0.0};
  const double raw = hi / 8.0;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10.0 * magnitude;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  }
  std::vector<double> out;
  for (int i = 0; i * step <= hi + 1e-9 * hi; ++i) out.push_back(i * step);
  return out;
}

std::string tick_label(double v) {
  return v == std::floor(v) ? fmt::format("{}", static_cast<long long>(v)) : fmt::format("{:g}", v);
}

void show_text(cairo_t* cr, const std::string& text, double x, double y, double align_x,
               double align_y) {
  const Cairo& api = cairo();
  cairo_text_extents_t e;
  api.text_extents(cr, text.c_str(), &e);
  api.move_to(cr, x - e.x_bearing - align_x * e.width, y - e.y_bearing - align_y * e.height);
  api.show_text(cr, text.c_str());
}

void draw(cairo_t* cr, const PictureInput& plan, const StepLists& steps,
          const std::vector<Colour>& colours) {
  const Cairo& api = cairo();
  const std::size_t num_layers = plan.blocks.size();
  const double x_range = num_layers ? static_cast<double>(num_layers) : 1.0;
  const double y_range = plan.block_count > 0 ? static_cast<double>(plan.block_count) : 1.0;
  const double sx = (kRight - kLeft) / x_range;
  const double sy = (kBottom - kTop) / y_range;

  api.set_source_rgb(cr, 1, 1, 1);
  api.paint(cr);
  api.set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  api.set_source_rgb(cr, 0, 0, 0);
  api.rectangle(cr, kLeft, kTop, kRight - kLeft, kBottom - kTop);
  api.fill(cr);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    for (int id : steps.step(s)) {
      const auto i = static_cast<std::size_t>(id);
      if (!plan.placement.placed(id)) continue;
      const Colour& c = colours[i];
      api.set_source_rgb(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
      api.rectangle(cr, kLeft + static_cast<double>(s) * sx,
                    kTop + static_cast<double>(plan.placement.start[i]) * sy, sx,
                    static_cast<double>(plan.blocks[i]) * sy);
      api.fill(cr);
    }
  }

  api.set_source_rgb(cr, 0, 0, 0);
  api.set_line_width(cr, 1.0);
  api.rectangle(cr, kLeft + 0.5, kTop + 0.5, kRight - kLeft - 1, kBottom - kTop - 1);
  api.stroke(cr);

  api.set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  api.select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  api.set_font_size(cr, kFontSize);
  for (double t : ticks(x_range)) {
    const double x = std::round(kLeft + t * sx) + 0.5;
    api.move_to(cr, x, kBottom);
    api.line_to(cr, x, kBottom + 5);
    api.stroke(cr);
    show_text(cr, tick_label(t), x, kBottom + 8, 0.5, 0.0);
  }
  for (double t : ticks(y_range)) {
    const double y = std::round(kTop + t * sy) + 0.5;
    api.move_to(cr, kLeft - 5, y);
    api.line_to(cr, kLeft, y);
    api.stroke(cr);
    show_text(cr, tick_label(t), kLeft - 8, y, 1.0, 0.5);
  }
  show_text(cr, "Time Step", (kLeft + kRight) / 2, kBottom + 30, 0.5, 0.0);
  api.save(cr);
  api.translate(cr, kLeft - 60, (kTop + kBottom) / 2);
  api.rotate(cr, -std::numbers::pi / 2);
  show_text(cr, "Kilobytes", 0, 0, 0.5, 1.0);
  api.restore(cr);
}

}  // namespace

void save_memory_map_picture(const PictureInput& plan, const std::string& save_map) {
  print_line("Saving Map...");
  const std::size_t num_layers = plan.blocks.size();
  // The picture was asked for: a model it cannot draw is refused rather than written without it.
  if (num_layers > kMaxPictureLayers) {
    throw ValueError(fmt::format(
        "save_map (--save-map): the memory-map picture draws at most {} planned layers, and this "
        "model plans {}; leave --save-map out to convert it",
        kMaxPictureLayers, num_layers));
  }

  // Colours in the order the layers are first met, step by step; no two alike.
  const StepLists steps = plan.live.step_lists();
  std::vector<Colour> colours(num_layers);
  std::vector<bool> coloured(num_layers, false);
  std::set<Colour> used;
  ColourDraw draw_colour;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    for (int id : steps.step(s)) {
      const auto i = static_cast<std::size_t>(id);
      if (coloured[i]) continue;
      Colour c = draw_colour.next();
      while (used.count(c)) c = draw_colour.next();
      used.insert(c);
      colours[i] = c;
      coloured[i] = true;
    }
  }

  std::filesystem::path path(save_map);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) path /= "mem_map.png";

  const Cairo& api = cairo();
  std::unique_ptr<cairo_surface_t, decltype(api.surface_destroy)> surface(
      api.image_surface_create(CAIRO_FORMAT_RGB24, kSize, kSize), api.surface_destroy);
  std::unique_ptr<cairo_t, decltype(api.destroy)> cr(api.create(surface.get()), api.destroy);
  draw(cr.get(), plan, steps, colours);
  api.surface_flush(surface.get());
  const cairo_status_t status = api.surface_write_to_png(surface.get(), path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    throw ValueError(fmt::format("Unable to save the memory map image to {}: {}", path.string(),
                                 api.status_to_string(status)));
  }
  print_line("Saved");
}

void release_picture_caches() {
  // Each library only when this process has loaded it; cairo's first, as its font caches
  // hold fontconfig's patterns.
  for (const auto& [soname, function] : {std::pair{"libcairo.so.2", "cairo_debug_reset_static_data"},
                                         std::pair{"libfontconfig.so.1", "FcFini"}}) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) continue;
    if (void* address = ::dlsym(lib, function)) reinterpret_cast<void (*)()>(address)();
    ::dlclose(lib);
  }
}

}  // namespace kestrova_qnf::memory_plan
