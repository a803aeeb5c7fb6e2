/*
 * Chains event handlers in front of GTK's own: each filter remembers the handler it displaced and
 * hands on the events that Take declines.
 */
#include "components/event_filter.h"

#include <gtk/gtk.h>

namespace components {
namespace {

void DispatchToToolkit(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

}  // namespace

// What the toolkit sets when it starts.
EventFilter::Handler EventFilter::current_{DispatchToToolkit, nullptr};

// previous_ must copy current_ before the body overwrites it, or the filter would forward to
// itself.
EventFilter::EventFilter() noexcept : previous_(current_) {
  current_ = {&EventFilter::Handle, this};
  gdk_event_handler_set(current_.function, current_.data, nullptr);
}

// Filters must go in reverse order of creation, since each restores what it found.
EventFilter::~EventFilter() {
  current_ = previous_;
  gdk_event_handler_set(current_.function, current_.data, nullptr);
}

void EventFilter::Handle(GdkEvent* event, gpointer self) noexcept {
  auto* filter = static_cast<EventFilter*>(self);
  if (!filter->Take(event)) filter->previous_.function(event, filter->previous_.data);
}

}  // namespace components
