// What differs between the two toolkits the program builds on, GTK 2 and
// GTK 3: nothing outside this folder needs to know which one it is.
#pragma once

#include <gtk/gtk.h>

namespace components {

// Before the toolkit starts. The window places itself, which only X11 lets a
// window do: on a Wayland session GTK 3 would speak Wayland itself, so it is
// kept to the session's X server (Xwayland), where GTK 2 always is.
void ChooseDisplayBackend() noexcept;

// The factor by which a layout's places and sizes grow on a scaled desktop,
// once the toolkit has started. GTK 3 grows its text with the desktop's font
// resolution (Xft.dpi, GDK_DPI_SCALE), and the window grows with it so that
// the captions stay whole; a whole-number scale (GDK_SCALE) it applies to
// everything itself. GTK 2 follows no scale but its text's: the layout stays
// as designed, as it always has.
double LayoutScale() noexcept;

void ReleaseCursor(GdkCursor* cursor) noexcept;

// A container that puts each child at a place of its own, at the size the
// child asks, and asks for no room itself: the window may be made smaller
// than what it holds.
GtkWidget* NewPlacingContainer() noexcept;
void Place(GtkWidget* container, GtkWidget* child, int x, int y) noexcept;

// Lets a button take the height its layout gives it: GTK 3's default theme
// would keep it taller than the label needs.
void LetButtonTakeItsSize(GtkWidget* button) noexcept;

// The order in which Tab moves the focus through `container`'s children.
// GTK 3 has no other way to give it than one it marks as old.
void SetFocusChain(GtkContainer* container, GList* chain) noexcept;

}  // namespace components
