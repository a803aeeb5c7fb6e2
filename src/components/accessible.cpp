#include "components/accessible.h"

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

}  // namespace components
