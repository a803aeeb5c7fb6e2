#include "components/accessible.h"

#if GTK_CHECK_VERSION(3, 0, 0)
#include <gtk/gtk-a11y.h>
#endif

namespace components {
namespace {

using RefStateSet = AtkStateSet* (*)(AtkObject*);

RefStateSet original_ref_state_set = nullptr;

GQuark BusyMark() {
  static const GQuark mark = g_quark_from_static_string("components-busy");
  return mark;
}

AtkStateSet* RefStateSetWithBusy(AtkObject* object) {
  AtkStateSet* states = original_ref_state_set(object);
  if (states != nullptr && g_object_get_qdata(G_OBJECT(object), BusyMark()) != nullptr)
    atk_state_set_add_state(states, ATK_STATE_BUSY);
  return states;
}

}  // namespace

void SetAccessibleBusy(GtkWidget* widget, bool busy) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (accessible == nullptr || ATK_IS_NO_OP_OBJECT(accessible)) return;
  // The toolkit's accessible objects have no busy state of their own: the
  // state set is widened for marked objects, class-wide since the accessible
  // object's type is the toolkit's. Hooked once; unmarked objects see no change.
  auto* object_class = ATK_OBJECT_GET_CLASS(accessible);
  if (original_ref_state_set == nullptr) {
    original_ref_state_set = object_class->ref_state_set;
    object_class->ref_state_set = RefStateSetWithBusy;
  }
  if (object_class->ref_state_set != RefStateSetWithBusy) return;  // another class: left alone
  g_object_set_qdata(G_OBJECT(accessible), BusyMark(), busy ? accessible : nullptr);
  atk_object_notify_state_change(accessible, ATK_STATE_BUSY, busy);
}

#if GTK_CHECK_VERSION(3, 0, 0)

namespace {

using DoAction = gboolean (*)(AtkAction*, gint);

DoAction original_do_action = nullptr;

gboolean DoActionLater(AtkAction* action, gint index) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  if (widget == nullptr || index != 0 || !gtk_widget_is_sensitive(widget) ||
      !gtk_widget_get_visible(widget))
    return FALSE;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer held) {
        original_do_action(ATK_ACTION(held), 0);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(action), g_object_unref);
  return TRUE;
}

}  // namespace

void DeferAccessibleClicks() {
  if (original_do_action != nullptr) return;
  auto* button_class = g_type_class_ref(GTK_TYPE_BUTTON_ACCESSIBLE);
  auto* action = static_cast<AtkActionIface*>(g_type_interface_peek(button_class, ATK_TYPE_ACTION));
  if (action != nullptr && action->do_action != nullptr) {
    original_do_action = action->do_action;
    action->do_action = DoActionLater;
  }
  g_type_class_unref(button_class);
}

#else

void DeferAccessibleClicks() {}

#endif

}  // namespace components
