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
  components::SetLegacyIcon(window, property_.get(), legacy_.get(), legacy_kept_);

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
