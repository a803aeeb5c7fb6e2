// The application icon, given to each window so the window manager can pick
// the size it wants.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "components/gtk_ptr.h"

class TIcon {
 public:
  // Finds the icon under `resource_dir`; none when the executable holds none.
  void Load(const char* resource_dir);

  // Sets the icon on `window`: before it is shown, the sizes a window
  // manager shows at once (a window manager reads the icon when it takes
  // the window on, and must find it whole); once shown, all sizes. The
  // window comes up without waiting for the largest images to reach the X
  // server.
  void ApplyTo(GtkWidget* window);

 private:
  static constexpr std::uint32_t kEarlySizes = 48;  // this size and smaller
  static constexpr std::uint32_t kAllSizes = UINT32_MAX;

  static void OnRealized(GtkWidget* window, gpointer self) noexcept;
  static gboolean OnMapped(GtkWidget* window, GdkEvent* event, gpointer self) noexcept;
  void SetProperties(GdkWindow* window, std::uint32_t largest);

  // Both point into the executable's own read-only data.
  components::GBytesPtr property_;  // the _NET_WM_ICON value
  components::GBytesPtr legacy_;    // size, 1-bit image and mask for WM_HINTS
  components::GObjectPtr<GdkBitmap> legacy_image_;
  components::GObjectPtr<GdkBitmap> legacy_mask_;
};
