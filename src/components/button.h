// A push button placed by a form's layout.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "components/object.h"

// A button as the stored layout describes it, its place and size grown by
// the desktop's scale where the toolkit follows one.
struct ButtonDesign {
  std::string name;
  std::string caption;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int tab_order = 0;
  std::string on_click;  // name of the form's handler; may be empty
};

class TButton : public TObject {
 public:
  // The widget belongs to the container it is put in.
  explicit TButton(const ButtonDesign& design);

  GtkWidget* Handle() const noexcept { return widget_; }
  const ButtonDesign& Design() const noexcept { return design_; }

  std::function<void(TObject* sender)> OnClick;

 private:
  static void Clicked(GtkButton* widget, gpointer self) noexcept;

  ButtonDesign design_;
  GtkWidget* widget_;
};
