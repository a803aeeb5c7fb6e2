#include "components/icon.h"

#include <X11/Xlib-xcb.h>
#include <gdk/gdkx.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using components::GBytesPtr;

std::uint32_t WordAt(const guint8* data) {
  std::uint32_t word;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// The pages the icon was read from are handed back once sent, so they do
// not stay resident; touched again, they come back from the executable's
// file. Only for the executable's read-only data, which a resource stored
// uncompressed is: on memory of the process's own it would zero it.
void HandBack(const guint8* begin, const guint8* end) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

GBytesPtr Lookup(const char* resource_dir, const char* name) {
  const std::string path = std::string(resource_dir) + "/" + name;
  return GBytesPtr(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

}  // namespace

void TIcon::Load(const char* resource_dir) {
  property_ = Lookup(resource_dir, "property");
  legacy_ = Lookup(resource_dir, "legacy");
}

void TIcon::ApplyTo(GtkWidget* window) {
  if (!property_) return;
  if (gtk_widget_get_realized(window)) OnRealized(window, this);
  // Stays connected: a window realized again has a new X window to set.
  g_signal_connect_after(window, "realize", G_CALLBACK(&TIcon::OnRealized), this);
}

void TIcon::OnRealized(GtkWidget* window, gpointer self) noexcept {
  static_cast<TIcon*>(self)->SetProperties(gtk_widget_get_window(window));
}

// The whole property goes in one request, written straight from the
// executable's data: in pieces, a window manager reading between them finds
// a broken icon (some then put an icon of their own in its place) and one
// reacting to every change reads it again each time. Xlib would want the
// 32-bit values widened to longs first, a 700 KB copy; xcb sends them as
// they are.
void TIcon::SetProperties(GdkWindow* window) {
  // First: GTK 3 writes a property of its own on the way.
  SetLegacyIcon(window);

  xcb_connection_t* connection = XGetXCBConnection(GDK_WINDOW_XDISPLAY(window));
  const auto property = static_cast<xcb_atom_t>(
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(window), "_NET_WM_ICON"));
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(property_.get(), &size));

  // The images come largest first. A server that takes no request this big
  // (BIG-REQUESTS missing or capped) gets the smaller ones, still whole.
  constexpr std::size_t kHeaderWords = 7;  // ChangeProperty with a BIG-REQUESTS length
  const std::size_t most_words = xcb_get_maximum_request_length(connection);
  std::size_t offset = 0;
  while (offset + 8 <= size && (size - offset) / 4 + kHeaderWords > most_words) {
    offset += 8 + 4 * std::size_t{WordAt(data + offset)} * WordAt(data + offset + 4);
  }
  if (offset < size) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, GDK_WINDOW_XID(window), property,
                        XCB_ATOM_CARDINAL, 32, static_cast<std::uint32_t>((size - offset) / 4),
                        data + offset);
    // Whatever xcb did not write out yet, it holds in its own buffer.
    HandBack(data + offset, data + size);
  }
}

#if GTK_CHECK_VERSION(3, 0, 0)

// GTK 3 makes the old-style icon itself, in colour, from an image it is
// given, and writes _NET_WM_ICON from that image too: the whole property
// replaces it afterwards. The 48-pixel image: the size GTK prefers for it.
void TIcon::SetLegacyIcon(GdkWindow* window) {
  constexpr std::uint32_t kSize = 48;
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(property_.get(), &size));
  std::size_t offset = 0;
  while (offset + 8 <= size) {
    const std::uint32_t width = WordAt(data + offset), height = WordAt(data + offset + 4);
    const std::size_t end = offset + 8 + 4 * std::size_t{width} * height;
    if (end > size) return;
    if (width == kSize && height == kSize) break;
    offset = end;
  }
  if (offset + 8 > size) return;
  const components::GObjectPtr<GdkPixbuf> image(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize));
  guchar* pixels = gdk_pixbuf_get_pixels(image.get());
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const std::uint32_t argb = WordAt(data + offset + 8 + 4 * (y * kSize + x));
      guchar* pixel = pixels + y * static_cast<std::size_t>(stride) + 4 * x;
      pixel[0] = static_cast<guchar>(argb >> 16);
      pixel[1] = static_cast<guchar>(argb >> 8);
      pixel[2] = static_cast<guchar>(argb);
      pixel[3] = static_cast<guchar>(argb >> 24);
    }
  }
  GList images{image.get(), nullptr, nullptr};
  gdk_window_set_icon_list(window, &images);
}

#else

// A bitmap and its mask, as the conventions ask.
void TIcon::SetLegacyIcon(GdkWindow* window) {
  if (!legacy_image_ && legacy_) {
    gsize legacy_size = 0;
    const auto* legacy = static_cast<const guint8*>(g_bytes_get_data(legacy_.get(), &legacy_size));
    const auto width = static_cast<gint>(WordAt(legacy)),
               height = static_cast<gint>(WordAt(legacy + 4));
    const std::size_t bytes = static_cast<std::size_t>((width + 7) / 8 * height);
    if (legacy_size != 8 + 2 * bytes) return;
    const auto* bits = reinterpret_cast<const gchar*>(legacy + 8);
    legacy_image_.reset(gdk_bitmap_create_from_data(window, bits, width, height));
    legacy_mask_.reset(gdk_bitmap_create_from_data(window, bits + bytes, width, height));
  }
  gdk_window_set_icon(window, nullptr, legacy_image_.get(), legacy_mask_.get());
}

#endif
