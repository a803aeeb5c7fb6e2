// The application icon: every image under one resource directory, given to
// each window so the window manager can pick the size it wants.
#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "components/gtk_ptr.h"

class TIcon {
 public:
  // Loads the images under `resource_dir`; none when the executable holds none.
  void Load(const char* resource_dir);
  bool Empty() const noexcept { return images_.empty(); }

  // Sets the icon on `window` once it is shown: the window comes up without
  // waiting for the icon's 700 KB to reach the X server, and window
  // managers follow the change.
  void ApplyTo(GtkWidget* window);

 private:
  static gboolean OnMapped(GtkWidget* window, GdkEvent* event, gpointer self) noexcept;
  void SetProperties(GdkWindow* window);

  std::vector<components::GObjectPtr<GdkPixbuf>> images_;  // as stored, not decoded
  components::GObjectPtr<GdkPixmap> legacy_pixmap_;
  components::GObjectPtr<GdkBitmap> legacy_mask_;
};
