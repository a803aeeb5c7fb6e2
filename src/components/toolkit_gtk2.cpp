// The toolkit's side of the program on GTK 2 (see toolkit.h).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <gdk/gdkx.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "components/gtk_ptr.h"
#include "components/toolkit.h"
#include "components/xsettings.h"

namespace components {
namespace {

// The whole-number settings the desktop's settings manager announces
// (XSETTINGS), by name. GTK 2 reads the font resolution among them itself,
// but not the window scale, which came after it.
std::map<std::string, std::int32_t> DesktopIntegers(GdkScreen* screen) {
  std::map<std::string, std::int32_t> values;
  Display* display = GDK_SCREEN_XDISPLAY(screen);
  const std::string selection = "_XSETTINGS_S" + std::to_string(GDK_SCREEN_XNUMBER(screen));
  const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
  if (owner == None) return values;
  const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  Atom type = None;
  int format = 0;
  unsigned long length = 0, left = 0;
  unsigned char* raw = nullptr;
  // The manager may have gone meanwhile: its window with it.
  gdk_error_trap_push();
  const int status = XGetWindowProperty(display, owner, settings, 0, LONG_MAX, False, settings,
                                        &type, &format, &length, &left, &raw);
  if (gdk_error_trap_pop() != 0 || status != Success || raw == nullptr) return values;
  const std::unique_ptr<unsigned char, ReleaseWith<XFree>> held(raw);
  if (type != settings || format != 8) return values;
  for (const auto& [name, value] : xsettings::Parse({held.get(), length})) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) values.emplace(name, *number);
  }
  return values;
}

// Xft.dpi among the display's X resources (xrdb), as a desktop without a
// settings manager gives the font resolution.
double ResourceDpi(GdkScreen* screen) {
  const char* text = XResourceManagerString(GDK_SCREEN_XDISPLAY(screen));
  if (text == nullptr) return 0;
  XrmInitialize();
  const XrmDatabase resources = XrmGetStringDatabase(text);
  if (resources == nullptr) return 0;
  char* kind = nullptr;
  XrmValue value{};
  double dpi = 0;
  if (XrmGetResource(resources, "Xft.dpi", "Xft.Dpi", &kind, &value) && value.addr != nullptr)
    dpi = g_ascii_strtod(value.addr, nullptr);
  XrmDestroyDatabase(resources);
  return dpi;
}

}  // namespace

void ChooseDisplayBackend() noexcept {}

// As GTK 3 reads them: GDK_SCALE, else the announced window scale; the
// unscaled font resolution unless GDK_SCALE is set, else Xft/DPI, else the
// Xft.dpi resource; GDK_DPI_SCALE on top. The text is set to the
// resolution of both together, which GTK 2 otherwise takes from Xft/DPI alone.
LayoutScaling LayoutScale() noexcept {
  GdkScreen* screen = gdk_screen_get_default();
  const std::map<std::string, std::int32_t> desktop = DesktopIntegers(screen);
  const auto announced = [&](const char* name) -> std::optional<std::int32_t> {
    const auto found = desktop.find(name);
    if (found == desktop.end()) return std::nullopt;
    return found->second;
  };

  int window_scale = 1;
  bool fixed = false;
  if (const char* forced = std::getenv("GDK_SCALE"); forced != nullptr) {
    window_scale = std::atoi(forced);
    fixed = true;
  } else if (const auto scale = announced("Gdk/WindowScalingFactor")) {
    window_scale = *scale;
  }
  if (window_scale < 1) window_scale = 1;

  double dpi = 0;
  const auto unscaled = announced("Gdk/UnscaledDPI");
  const auto font = announced("Xft/DPI");
  if (!fixed && unscaled && *unscaled > 0) {
    dpi = *unscaled / 1024.0;
  } else if (font && *font > 0) {
    dpi = *font / 1024.0;
  } else {
    dpi = ResourceDpi(screen);
  }
  if (dpi <= 0) dpi = 96;
  if (const char* dpi_scale = std::getenv("GDK_DPI_SCALE"); dpi_scale != nullptr) {
    const double factor = g_ascii_strtod(dpi_scale, nullptr);
    if (factor > 0) dpi *= factor;
  }

  const double device_dpi = window_scale * dpi;
  GtkSettings* settings = gtk_settings_get_for_screen(screen);
  gint text_dpi = -1;  // in 1024ths; none: 96
  g_object_get(settings, "gtk-xft-dpi", &text_dpi, nullptr);
  const auto wanted = static_cast<gint>(device_dpi * 1024);
  if (wanted != (text_dpi > 0 ? text_dpi : 96 * 1024))
    gtk_settings_set_long_property(settings, "gtk-xft-dpi", wanted, "desktop scale");
  return {.text = dpi / 96.0, .window = window_scale};
}

void ReleaseCursor(GdkCursor* cursor) noexcept { gdk_cursor_unref(cursor); }

GtkWidget* NewPlacingContainer() noexcept {
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, 0, 0);
  return fixed;
}

void Place(GtkWidget* container, GtkWidget* child, int x, int y) noexcept {
  gtk_fixed_put(GTK_FIXED(container), child, x, y);
}

void LetButtonTakeItsSize(GtkWidget*) noexcept {}

void SetFocusChain(GtkContainer* container, GList* chain) noexcept {
  gtk_container_set_focus_chain(container, chain);
}

// The bitmap and its mask, as the conventions ask: X pixmaps that must last
// as long as a window names them.
struct LegacyIconData {
  GObjectPtr<GdkBitmap> image;
  GObjectPtr<GdkBitmap> mask;
};
void LegacyIconRelease::operator()(LegacyIconData* data) const noexcept { delete data; }

void SetLegacyIcon(GdkWindow* window, GBytes*, GBytes* legacy, LegacyIconPtr& kept) {
  if (!kept && legacy != nullptr) {
    gsize legacy_size = 0;
    const auto* data = static_cast<const guint8*>(g_bytes_get_data(legacy, &legacy_size));
    if (legacy_size < 8) return;
    std::uint32_t width_word = 0, height_word = 0;
    std::memcpy(&width_word, data, 4);
    std::memcpy(&height_word, data + 4, 4);
    const auto width = static_cast<gint>(width_word), height = static_cast<gint>(height_word);
    const std::size_t bytes = static_cast<std::size_t>((width + 7) / 8 * height);
    if (legacy_size != 8 + 2 * bytes) return;
    const auto* bits = reinterpret_cast<const gchar*>(data + 8);
    kept.reset(new LegacyIconData{
        GObjectPtr<GdkBitmap>(gdk_bitmap_create_from_data(window, bits, width, height)),
        GObjectPtr<GdkBitmap>(gdk_bitmap_create_from_data(window, bits + bytes, width, height))});
  }
  if (!kept) return;
  gdk_window_set_icon(window, nullptr, kept->image.get(), kept->mask.get());
}

// GTK 2's bridge carries out a screen reader's click from the main loop itself.
void DeferAccessibleClicks() {}

}  // namespace components
