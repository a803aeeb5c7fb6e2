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

  // Sets the icon on `window` once it is shown: the window comes up without
  // waiting for the icon's 700 KB to reach the X server, and window
  // managers follow the change.
  void ApplyTo(GtkWidget* window);

 private:
  static gboolean OnMapped(GtkWidget* window, GdkEvent* event, gpointer self) noexcept;
  void SetProperties(GdkWindow* window);

  struct Image {
    components::GObjectPtr<GdkPixbuf> pixbuf;
    // The pixels are the executable's own read-only data, not a decoded
    // copy: their pages may be handed back once read.
    bool in_executable;
  };
  std::vector<Image> images_;
  components::GObjectPtr<GdkPixmap> legacy_pixmap_;
  components::GObjectPtr<GdkBitmap> legacy_mask_;
};
