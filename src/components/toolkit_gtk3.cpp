// The toolkit's side of the program on GTK 3 (see toolkit.h).
#include <gtk/gtk-a11y.h>

#include <cstdint>
#include <cstring>

#include "components/gtk_ptr.h"
#include "components/toolkit.h"

namespace components {

void ChooseDisplayBackend() noexcept { gdk_set_allowed_backends("x11"); }

// GTK 3 reads the desktop's window scale and font resolution itself; the
// screen's resolution is the font resolution without the window scale, and
// is set once the toolkit's settings are read.
LayoutScaling LayoutScale() noexcept {
  gtk_settings_get_default();
  const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  return {.text = dpi > 0 ? dpi / 96.0 : 1.0, .window = 1};
}

void ReleaseCursor(GdkCursor* cursor) noexcept { g_object_unref(cursor); }

// A fixed container asks for the room its children take, whatever size it is
// asked to have; this one asks for none.
GtkWidget* NewPlacingContainer() noexcept { return gtk_layout_new(nullptr, nullptr); }

void Place(GtkWidget* container, GtkWidget* child, int x, int y) noexcept {
  gtk_layout_put(GTK_LAYOUT(container), child, x, y);
}

void LetButtonTakeItsSize(GtkWidget* button) noexcept {
  static GtkCssProvider* const style = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, "button { min-height: 0; min-width: 0; }", -1,
                                    nullptr);
    return provider;
  }();
  gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void SetFocusChain(GtkContainer* container, GList* chain) noexcept {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(container, chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// GTK 3 keeps nothing: it makes the old-style icon from the image it is given.
struct LegacyIconData {};
void LegacyIconRelease::operator()(LegacyIconData* data) const noexcept { delete data; }

// The 48-pixel image: the size GTK prefers for the old-style icon.
void SetLegacyIcon(GdkWindow* window, GBytes* property, GBytes*, LegacyIconPtr&) {
  constexpr std::uint32_t kSize = 48;
  const auto word_at = [](const guint8* at) {
    std::uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
  };
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(property, &size));
  std::size_t offset = 0;
  while (offset + 8 <= size) {
    const std::uint32_t width = word_at(data + offset), height = word_at(data + offset + 4);
    const std::size_t end = offset + 8 + 4 * std::size_t{width} * height;
    if (end > size) return;
    if (width == kSize && height == kSize) break;
    offset = end;
  }
  if (offset + 8 > size) return;
  const GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize));
  guchar* pixels = gdk_pixbuf_get_pixels(image.get());
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const std::uint32_t argb = word_at(data + offset + 8 + 4 * (y * kSize + x));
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

namespace {

using DoAction = gboolean (*)(AtkAction*, gint);

DoAction original_do_action = nullptr;

gboolean DoActionLater(AtkAction* action, gint index) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  if (widget == nullptr || index != 0 || !gtk_widget_is_sensitive(widget) ||
      !gtk_widget_get_visible(widget))
    return FALSE;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer held) {
        original_do_action(ATK_ACTION(held), 0);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(action), g_object_unref);
  return TRUE;
}

}  // namespace

void DeferAccessibleClicks() {
  if (original_do_action != nullptr) return;
  auto* button_class = g_type_class_ref(GTK_TYPE_BUTTON_ACCESSIBLE);
  auto* action = static_cast<AtkActionIface*>(g_type_interface_peek(button_class, ATK_TYPE_ACTION));
  if (action != nullptr && action->do_action != nullptr) {
    original_do_action = action->do_action;
    action->do_action = DoActionLater;
  }
  g_type_class_unref(button_class);
}

}  // namespace components
