// A window built from a layout stored as a resource in the executable.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/button.h"
#include "components/gtk_ptr.h"
#include "components/object.h"

class TForm : public TObject {
 public:
  ~TForm() override;

  GtkWindow* Handle() const noexcept { return GTK_WINDOW(window_.get()); }

  // Shows the window with the first button in tab order focused.
  void Show();

 protected:
  // Reads the layout at `layout_resource` (a GLib key file: the first group
  // describes the window, each further one a component) and builds the
  // window from it. Throws std::runtime_error on a broken layout.
  explicit TForm(const char* layout_resource);

  // The component of that name; a missing one is a build fault and throws.
  TButton& FindButton(std::string_view name) const;

  struct Method {
    std::string_view name;
    std::function<void(TObject* sender)> handler;
  };
  // Binds each component's handler named in the layout to the method of that
  // name; a name with no method throws.
  void BindHandlers(std::initializer_list<Method> methods);

 private:
  std::string resource_;
  std::string name_;
  components::TopLevelPtr window_;
  std::vector<std::unique_ptr<TButton>> buttons_;  // in tab order
};
