// What assistive technology is told beyond what the toolkit tells it.
#pragma once

#include <gtk/gtk.h>

namespace components {

// Adds or removes the busy state of the widget's accessible object, and says
// so to whoever listens. Nothing happens unless an accessibility bridge is
// loaded.
void SetAccessibleBusy(GtkWidget* widget, bool busy);

// Once the toolkit has started: a screen reader's click on a button is
// carried out from the main loop, after its call has been answered. GTK 2
// does so itself. GTK 3 would run the handler inside the call, where a
// handler that waits holds up that call and every later one from the
// screen reader until it is done. Defined with the toolkit's differences.
void DeferAccessibleClicks();

}  // namespace components
