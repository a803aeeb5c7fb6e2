#include "components/icon.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using components::GBytesPtr;
using components::GErrorPtr;
using components::GStrvPtr;

// Size of the old-style icon pixmap, for window managers that predate the
// icon property.
constexpr int kLegacySize = 48;

// Pages of the executable's file that were read are handed back as the
// conversion goes, so they never all count as resident at once; touched
// again, they come back from the file. Only for file-backed read-only data:
// on memory of the process's own it would zero the pixels.
void ReleaseRead(const guchar* begin, const guchar* end) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

void TIcon::Load(const char* resource_dir) {
  GStrvPtr names(
      g_resources_enumerate_children(resource_dir, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!names) return;
  for (gchar** name = names.get(); *name != nullptr; ++name) {
    const std::string path = std::string(resource_dir) + "/" + *name;
    GError* raw = nullptr;
    components::GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_resource(path.c_str(), &raw));
    if (!image) {
      g_warning("icon %s: %s", path.c_str(), GErrorPtr(raw)->message);
      continue;
    }
    // Stored as raw pixels, the image points into the resource itself;
    // stored compressed, it was decoded into memory of our own.
    const GBytesPtr stored(
        g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    gsize size = 0;
    const auto* begin = static_cast<const guchar*>(g_bytes_get_data(stored.get(), &size));
    const guchar* pixels = gdk_pixbuf_get_pixels(image.get());
    const bool in_executable = begin != nullptr && pixels >= begin && pixels < begin + size;
    images_.push_back({std::move(image), in_executable});
  }
}

void TIcon::ApplyTo(GtkWidget* window) {
  if (images_.empty()) return;
  if (gtk_widget_get_mapped(window)) {
    SetProperties(gtk_widget_get_window(window));
  } else {
    g_signal_connect(window, "map-event", G_CALLBACK(&TIcon::OnMapped), this);
  }
}

gboolean TIcon::OnMapped(GtkWidget* window, GdkEvent*, gpointer self) noexcept {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&TIcon::OnMapped), self);
  static_cast<TIcon*>(self)->SetProperties(gtk_widget_get_window(window));
  return FALSE;
}

// The toolkit's own way builds every size into one buffer (700 KB for a
// 256-pixel icon) and renders the largest image into the old-style pixmap.
// Here the property is written in slices and the pixmap is small.
void TIcon::SetProperties(GdkWindow* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const Window xid = GDK_WINDOW_XID(window);
  const Atom property =
      gdk_x11_get_xatom_by_name_for_display(gdk_drawable_get_display(window), "_NET_WM_ICON");

  std::array<unsigned long, 4096> slice;  // format-32 data travels as longs
  std::size_t used = 0;
  int mode = PropModeReplace;
  auto flush = [&] {
    XChangeProperty(display, xid, property, XA_CARDINAL, 32, mode,
                    reinterpret_cast<unsigned char*>(slice.data()), static_cast<int>(used));
    mode = PropModeAppend;
    used = 0;
  };
  auto put = [&](unsigned long value) {
    slice[used++] = value;
    if (used == slice.size()) flush();
  };

  GdkPixbuf* legacy = nullptr;
  for (const Image& image : images_) {
    GdkPixbuf* pixbuf = image.pixbuf.get();
    const auto release = [&](const guchar* end) {
      if (image.in_executable) ReleaseRead(gdk_pixbuf_get_pixels(pixbuf), end);
    };
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    put(static_cast<unsigned long>(width));
    put(static_cast<unsigned long>(height));
    for (int y = 0; y < height; ++y) {
      const guchar* in = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (std::size_t x = 0, row = static_cast<std::size_t>(width); x < row;) {
        // A run converted through a local pointer: the compiler keeps it in
        // registers, which it cannot do for stores that might hit `used`.
        const std::size_t run = std::min(row - x, slice.size() - used);
        unsigned long* out = slice.data() + used;
        for (std::size_t i = 0; i < run; ++i, in += channels) {
          const std::uint32_t alpha = channels == 4 ? in[3] : 0xff;
          out[i] = alpha << 24 | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        }
        used += run;
        x += run;
        if (used == slice.size()) {
          flush();
          release(in);
        }
      }
    }
    release(pixels + static_cast<std::ptrdiff_t>(height) * stride);
    if (legacy == nullptr ||
        std::abs(width - kLegacySize) < std::abs(gdk_pixbuf_get_width(legacy) - kLegacySize)) {
      legacy = pixbuf;
    }
  }
  if (used > 0) flush();

  if (!legacy_pixmap_) {
    // Drawn with cairo: the toolkit's own pixbuf rendering sets up 192 KB of
    // shared image memory for it.
    const int width = gdk_pixbuf_get_width(legacy), height = gdk_pixbuf_get_height(legacy);
    legacy_pixmap_.reset(gdk_pixmap_new(window, width, height, -1));
    cairo_t* cr = gdk_cairo_create(legacy_pixmap_.get());
    gdk_cairo_set_source_pixbuf(cr, legacy, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    legacy_mask_.reset(gdk_pixmap_new(window, width, height, 1));
    gdk_pixbuf_render_threshold_alpha(legacy, legacy_mask_.get(), 0, 0, 0, 0, width, height, 128);
  }
  gdk_window_set_icon(window, nullptr, legacy_pixmap_.get(), legacy_mask_.get());
}
