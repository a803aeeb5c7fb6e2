// The application icon, given to each window so the window manager can pick
// the size it wants.
#pragma once

#include <gtk/gtk.h>

#include "components/gtk_ptr.h"
#include "components/toolkit.h"

class TIcon {
 public:
  // Finds the icon under `resource_dir`; none when the executable holds none.
  void Load(const char* resource_dir);

  // Sets the icon, all sizes, on `window` once it has an X window and
  // before it is shown: a window manager reads the icon when it takes the
  // window on, and must find it whole.
  void ApplyTo(GtkWidget* window);

 private:
  static void OnRealized(GtkWidget* window, gpointer self) noexcept;
  void SetProperties(GdkWindow* window);

  // Both point into the executable's own read-only data.
  components::GBytesPtr property_;  // the _NET_WM_ICON value
  components::GBytesPtr legacy_;    // size, 1-bit image and mask for WM_HINTS
  components::LegacyIconPtr legacy_kept_;  // what the toolkit keeps of the latter
};
