// The floor: the smallest program showing the same window, built on the
// launcher's toolkit.
#include <gtk/gtk.h>

// Puts up one window with two captioned buttons that have no click handlers, then stays in the
// toolkit's loop until the window is destroyed.
int main(int argc, char* argv[]) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "loader");
  gtk_window_set_default_size(GTK_WINDOW(window), 203, 91);
  gtk_window_move(GTK_WINDOW(window), 541, 461);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  const char* captions[] = {"Запустить Pascal", "Запустить Basic"};
  for (int i = 0; i < 2; ++i) {
    GtkWidget* button = gtk_button_new_with_label(captions[i]);
    gtk_widget_set_size_request(button, 175, 32);
    // Rows are 40 apart: the second button starts at 8 + 40 = 48, 8 below the first's requested
    // end at 40.
    gtk_fixed_put(GTK_FIXED(fixed), button, 16, 8 + 40 * i);
  }
  // Without this, closing the window would leave gtk_main running with nothing shown.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
