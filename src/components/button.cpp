/*
 * Wraps a GTK button and routes its "clicked" signal to OnClick through Application.Dispatch, so
 * the handler is started by the application object rather than called directly here.
 */
#include "components/button.h"

#include "components/application.h"
#include "components/toolkit.h"

TButton::TButton(const ButtonDesign& design)
    : design_(design), widget_(gtk_button_new_with_label(design.caption.c_str())) {
  gtk_widget_set_name(widget_, design_.name.c_str());
  gtk_widget_set_size_request(widget_, design_.width, design_.height);
  components::LetButtonTakeItsSize(widget_);
  g_signal_connect(widget_, "clicked", G_CALLBACK(&TButton::Clicked), this);
}

void TButton::Clicked(GtkButton*, gpointer self) noexcept {
  auto* button = static_cast<TButton*>(self);
  // A button with no handler bound ignores the click.
  if (button->OnClick) Application.Dispatch([button] { button->OnClick(button); });
}
