// A toolkit module the scale tests load into the real loader (GTK_MODULES):
// once the toolkit has laid a window out, it writes to standard error, for
// each button, the width its caption's text takes and the width the label
// asks for, against the room the label and the button were given. All in the
// screen's pixels, whichever toolkit and window scale. The program itself
// knows nothing of it.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

// GTK 3 lays out in logical pixels, scale-factor of them to a device pixel;
// GTK 2 in device pixels, and has no such property.
int ScaleFactor(GtkWidget* widget) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "scale-factor") == nullptr)
    return 1;
  gint factor = 1;
  g_object_get(widget, "scale-factor", &factor, nullptr);
  return factor > 0 ? factor : 1;
}

void Report(GtkWidget* widget, gpointer) {
  if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), Report, nullptr);
    return;
  }
  if (!GTK_IS_BUTTON(widget)) return;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
  if (label == nullptr || !GTK_IS_LABEL(label)) return;
  const int f = ScaleFactor(widget);
  GtkRequisition asked{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_get_requisition(label, &asked);  // GTK 3 works it out anew
  G_GNUC_END_IGNORE_DEPRECATIONS
  int text_width = 0;
  pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), &text_width, nullptr);
  GtkAllocation room{}, button{};
  gtk_widget_get_allocation(label, &room);
  gtk_widget_get_allocation(widget, &button);
  std::fprintf(stderr,
               "caption %s text %d asked %d label %d %d %d %d button %d %d %d %d\n",
               gtk_widget_get_name(widget), text_width * f, asked.width * f, room.x * f,
               room.y * f, room.width * f, room.height * f, button.x * f, button.y * f,
               button.width * f, button.height * f);
}

// After the layout's own work, which runs at a higher priority than idle.
gboolean ReportAll(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (gtk_widget_get_mapped(GTK_WIDGET(w->data))) Report(GTK_WIDGET(w->data), nullptr);
  }
  g_list_free(windows);
  std::fflush(stderr);
  return G_SOURCE_REMOVE;
}

gboolean OnAllocated(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  static guint pending = 0;
  if (pending == 0) {
    pending = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) {
          pending = 0;
          return ReportAll(nullptr);
        },
        nullptr, nullptr);
  }
  return TRUE;  // stays
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once its class does; kept
  g_signal_add_emission_hook(g_signal_lookup("size-allocate", GTK_TYPE_WIDGET), 0, OnAllocated,
                             nullptr, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnAllocated, nullptr,
                             nullptr);
}
