// What differs between the two toolkits the program builds on, GTK 2 and
// GTK 3. Each is defined in a file of its own, toolkit_gtk2.cpp or
// toolkit_gtk3.cpp, the one the build chooses; nothing else in the program
// asks which toolkit it is, and no declaration here changes with it.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace components {

// Before the toolkit starts. The window places itself, which only X11 lets a
// window do: on a Wayland session GTK 3 would speak Wayland itself, so it is
// kept to the session's X server (Xwayland), where GTK 2 always is.
void ChooseDisplayBackend() noexcept;

// How a layout's places and sizes grow on a scaled desktop, once the toolkit
// has started, so that the window is its layout in the desktop's logical
// pixels and the captions stay whole. Both toolkits follow what the desktop
// announces: the window scale (XSETTINGS Gdk/WindowScalingFactor, or
// GDK_SCALE) and the font resolution (Gdk/UnscaledDPI or Xft/DPI, else the
// Xft.dpi resource; GDK_DPI_SCALE). A length L becomes
// round(L * text) * window, in the toolkit's pixels.
struct LayoutScaling {
  double text = 1.0;  // the font resolution against 96 dpi
  int window = 1;     // the window scale the program applies itself
};
// GTK 3 applies the window scale to everything itself (window is 1 here);
// GTK 2 knows none, so the program applies it, and GTK 2's text is set to
// the resolution of both together.
LayoutScaling LayoutScale() noexcept;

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

// Once the toolkit has started: a screen reader's click on a button is
// carried out from the main loop, after its call has been answered. GTK 2
// does so itself. GTK 3 would run the handler inside the call, where a
// handler that waits holds up that call and every later one from the
// screen reader until it is done.
void DeferAccessibleClicks();

// What a toolkit keeps of the old-style icon for as long as windows show it.
struct LegacyIconData;
struct LegacyIconRelease {
  void operator()(LegacyIconData* data) const noexcept;
};
using LegacyIconPtr = std::unique_ptr<LegacyIconData, LegacyIconRelease>;

// The old-style icon (WM_HINTS), for window managers that draw no other, from
// the icon's _NET_WM_ICON value (`property`) and its 1-bit image and mask
// (`legacy`: width, height, image bits, mask bits). GTK 2 sets the bitmap,
// made once and kept in `kept`; GTK 3 makes it in colour itself from the
// 48-pixel image, and writes _NET_WM_ICON on the way, which the caller then
// replaces.
void SetLegacyIcon(GdkWindow* window, GBytes* property, GBytes* legacy, LegacyIconPtr& kept);

}  // namespace components
