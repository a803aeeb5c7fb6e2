/*
 * Defines the same set of toolkit functions twice and lets GTK_CHECK_VERSION pick one set at
 * compile time. Where GTK 2 needs no adjustment, its version does nothing.
 */
#include "components/toolkit.h"

namespace components {

#if GTK_CHECK_VERSION(3, 0, 0)

// GDK consults this list when it opens the display, so a later call has no effect.
void ChooseDisplayBackend() noexcept { gdk_set_allowed_backends("x11"); }

double LayoutScale() noexcept {
  // The screen's font resolution is set once the toolkit's settings are read.
  gtk_settings_get_default();
  const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  // 120 dpi gives 1.25; GDK reports -1 when no resolution is set, which falls back to 1.0.
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

void ReleaseCursor(GdkCursor* cursor) noexcept { g_object_unref(cursor); }

// A fixed container asks for the room its children take, whatever size it is
// asked to have; this one asks for none.
GtkWidget* NewPlacingContainer() noexcept { return gtk_layout_new(nullptr, nullptr); }

void Place(GtkWidget* container, GtkWidget* child, int x, int y) noexcept {
  gtk_layout_put(GTK_LAYOUT(container), child, x, y);
}

void LetButtonTakeItsSize(GtkWidget* button) noexcept {
  // Built on the first call, then shared by every button and kept for the life of the process.
  static GtkCssProvider* const style = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, "button { min-height: 0; min-width: 0; }", -1,
                                    nullptr);
    return provider;
  }();
  // Application priority outranks the theme's minimum sizes; added to this button's own context,
  // the rule reaches no other widget.
  gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void SetFocusChain(GtkContainer* container, GList* chain) noexcept {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(container, chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

#else

void ChooseDisplayBackend() noexcept {}

double LayoutScale() noexcept { return 1.0; }

// GTK 2 cursors are not GObjects and have their own reference count.
void ReleaseCursor(GdkCursor* cursor) noexcept { gdk_cursor_unref(cursor); }

GtkWidget* NewPlacingContainer() noexcept {
  GtkWidget* fixed = gtk_fixed_new();
  // An explicit zero replaces the size computed from the children; -1 would bring that back.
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

#endif

}  // namespace components
