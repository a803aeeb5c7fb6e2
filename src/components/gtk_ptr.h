// Owning handles for GLib and GTK objects.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "components/toolkit.h"

namespace components {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* object) const noexcept {
    Release(object);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, ReleaseWith<g_key_file_free>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, ReleaseWith<g_main_loop_unref>>;
using GStrvPtr = std::unique_ptr<gchar*, ReleaseWith<g_strfreev>>;
using GCharPtr = std::unique_ptr<gchar, ReleaseWith<g_free>>;
using GdkEventPtr = std::unique_ptr<GdkEvent, ReleaseWith<gdk_event_free>>;
using CursorPtr = std::unique_ptr<GdkCursor, ReleaseWith<ReleaseCursor>>;

// A toplevel window belongs to the toolkit until destroyed; this destroys it.
using TopLevelPtr = std::unique_ptr<GtkWidget, ReleaseWith<gtk_widget_destroy>>;

}  // namespace components
