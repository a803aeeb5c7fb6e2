// What assistive technology is told beyond what the toolkit tells it.
#pragma once

#include <gtk/gtk.h>

namespace components {

// Adds or removes the busy state of the widget's accessible object, and says
// so to whoever listens. Nothing happens unless an accessibility bridge is
// loaded.
void SetAccessibleBusy(GtkWidget* widget, bool busy);

}  // namespace components
