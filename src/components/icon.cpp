#include "components/icon.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>

namespace {

using components::GErrorPtr;
using components::GStrvPtr;

// Size of the old-style icon pixmap, for window managers that predate the
// icon property.
constexpr int kLegacySize = 48;

}  // namespace

void TIcon::Load(const char* resource_dir) {
  GStrvPtr names(g_resources_enumerate_children(resource_dir, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!names) return;
  for (gchar** name = names.get(); *name != nullptr; ++name) {
    const std::string path = std::string(resource_dir) + "/" + *name;
    GError* raw = nullptr;
    components::GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_resource(path.c_str(), &raw));
    if (!image) {
      g_warning("icon %s: %s", path.c_str(), GErrorPtr(raw)->message);
      continue;
    }
    images_.push_back(std::move(image));
  }
}

void TIcon::ApplyTo(GtkWidget* window) {
  if (images_.empty()) return;
  if (gtk_widget_get_realized(window)) {
    SetProperties(gtk_widget_get_window(window));
  } else {
    g_signal_connect_after(window, "realize", G_CALLBACK(&TIcon::OnRealize), this);
  }
}

void TIcon::OnRealize(GtkWidget* window, gpointer self) noexcept {
  static_cast<TIcon*>(self)->SetProperties(gtk_widget_get_window(window));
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
  for (const auto& image : images_) {
    GdkPixbuf* pixbuf = image.get();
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
        if (used == slice.size()) flush();
      }
    }
    if (legacy == nullptr || std::abs(width - kLegacySize) <
                                 std::abs(gdk_pixbuf_get_width(legacy) - kLegacySize)) {
      legacy = pixbuf;
    }
  }
  if (used > 0) flush();

  if (!legacy_pixmap_) {
    GdkPixmap* pixmap = nullptr;
    GdkBitmap* mask = nullptr;
    gdk_pixbuf_render_pixmap_and_mask_for_colormap(legacy, gdk_colormap_get_system(), &pixmap,
                                                   &mask, 128);
    legacy_pixmap_.reset(pixmap);
    legacy_mask_.reset(mask);
  }
  gdk_window_set_icon(window, nullptr, legacy_pixmap_.get(), legacy_mask_.get());
}
