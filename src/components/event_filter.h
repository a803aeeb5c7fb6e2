// A filter in front of the toolkit's event handler, for as long as it lives.
#pragma once

#include <gdk/gdk.h>

namespace components {

// GDK has one event handler and cannot be asked which one is set, so the
// handler in place is tracked here. A filter takes the events it wants and
// passes the rest on to the handler it found; when it goes, that handler is
// put back, whatever it was. Filters are meant to nest as scopes do.
class EventFilter {
 public:
  EventFilter() noexcept;
  EventFilter(const EventFilter&) = delete;
  EventFilter& operator=(const EventFilter&) = delete;
  virtual ~EventFilter();

 protected:
  // True when the event was taken: the handler behind never sees it.
  virtual bool Take(GdkEvent* event) noexcept = 0;

 private:
  struct Handler {
    GdkEventFunc function;
    gpointer data;
  };
  static void Handle(GdkEvent* event, gpointer self) noexcept;
  static Handler current_;

  Handler previous_;
};

}  // namespace components
