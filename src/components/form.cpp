/*
 * Turns a key file stored as a GResource into a window with placed buttons. LayoutFile reads and
 * checks the values, ReadButton collects one group into a ButtonDesign, and the TForm constructor
 * creates, places and orders the buttons. Handlers are attached separately by BindHandlers, so a
 * button does nothing when clicked until that has run. Errors in the layout surface as
 * std::runtime_error carrying the resource's path.
 */
#include "components/form.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "components/toolkit.h"

namespace {

using components::GBytesPtr;
using components::GCharPtr;
using components::GErrorPtr;
using components::GKeyFilePtr;
using components::GStrvPtr;

// Owns the parsed key file. A missing key or a malformed number throws instead of yielding a
// default; only OptionalText accepts absence.
class LayoutFile {
 public:
  explicit LayoutFile(const char* resource) : resource_(resource), file_(g_key_file_new()) {
    GError* raw = nullptr;
    GBytesPtr data(g_resources_lookup_data(resource, G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
    // One error pointer serves both calls because parsing runs only if the lookup succeeded, so
    // whichever step failed has filled it.
    if (data && g_key_file_load_from_bytes(file_.get(), data.get(), G_KEY_FILE_NONE, &raw)) return;
    GErrorPtr error(raw);
    Fail(error->message);
  }

  std::vector<std::string> Groups() const {
    GStrvPtr groups(g_key_file_get_groups(file_.get(), nullptr));
    std::vector<std::string> names;
    // The array ends with a null pointer, so no length is needed.
    for (gchar** group = groups.get(); *group != nullptr; ++group) names.emplace_back(*group);
    if (names.empty()) Fail("no window described");
    return names;
  }

  std::string Text(const std::string& group, const char* key) const {
    GError* raw = nullptr;
    GCharPtr value(g_key_file_get_string(file_.get(), group.c_str(), key, &raw));
    // The temporary GErrorPtr lives until the full expression ends, long enough for the message to
    // be copied, and frees the error as the exception leaves.
    if (!value) Fail(GErrorPtr(raw)->message);
    return value.get();
  }

  std::string OptionalText(const std::string& group, const char* key) const {
    if (!g_key_file_has_key(file_.get(), group.c_str(), key, nullptr)) return {};
    return Text(group, key);
  }

  // A place or a size, grown by the desktop's scale.
  int Length(const std::string& group, const char* key,
             const components::LayoutScaling& scale) const {
    // Rounding comes before the window scale, so results stay whole multiples of it: 25 at text
    // 1.25 and window 2 gives 31.25, then 31, then 62, not 63.
    return static_cast<int>(std::lround(Number(group, key) * scale.text)) * scale.window;
  }

  int Number(const std::string& group, const char* key) const {
    GError* raw = nullptr;
    const gint value = g_key_file_get_integer(file_.get(), group.c_str(), key, &raw);
    // Zero is also a valid value, so failure is told by the error and not by the result.
    if (raw != nullptr) Fail(GErrorPtr(raw)->message);
    return value;
  }

  [[noreturn]] void Fail(const std::string& why) const {
    throw std::runtime_error("layout " + resource_ + ": " + why);
  }

 private:
  std::string resource_;
  GKeyFilePtr file_;
};

// The group's name becomes the button's name, which FindButton later searches for. TabOrder is a
// rank, not a distance, so it is read unscaled.
ButtonDesign ReadButton(const LayoutFile& layout, const std::string& group,
                        const components::LayoutScaling& scale) {
  return ButtonDesign{
      .name = group,
      .caption = layout.Text(group, "Caption"),
      .left = layout.Length(group, "Left", scale),
      .top = layout.Length(group, "Top", scale),
      .width = layout.Length(group, "Width", scale),
      .height = layout.Length(group, "Height", scale),
      .tab_order = layout.Number(group, "TabOrder"),
      .on_click = layout.OptionalText(group, "OnClick"),
  };
}

}  // namespace

// The window exists before the layout is read; if anything below throws, window_ destroys it
// during unwinding.
TForm::TForm(const char* layout_resource)
    : resource_(layout_resource), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  const LayoutFile layout(layout_resource);
  const std::vector<std::string> groups = layout.Groups();
  name_ = groups.front();
  const components::LayoutScaling scale = components::LayoutScale();

  GtkWindow* window = Handle();
  gtk_widget_set_name(window_.get(), name_.c_str());
  gtk_window_set_title(window, layout.Text(name_, "Caption").c_str());
  gtk_window_set_default_size(window, layout.Length(name_, "ClientWidth", scale),
                              layout.Length(name_, "ClientHeight", scale));
  gtk_window_move(window, layout.Length(name_, "Left", scale), layout.Length(name_, "Top", scale));
  // Asked as a position the user chose: a window manager that lets the user
  // place new windows by hand (twm as Debian sets it up, grabbing the whole
  // display meanwhile) honours only that kind. No size hint goes with it.
  gtk_window_set_geometry_hints(window, nullptr, nullptr, GDK_HINT_USER_POS);

  // Components keep their place and size whatever the window's size; the
  // container asks for no room so the window may also shrink below them.
  GtkWidget* fixed = components::NewPlacingContainer();
  gtk_container_add(GTK_CONTAINER(window_.get()), fixed);

  // The first group described the window, so components start at the second.
  for (auto group = groups.begin() + 1; group != groups.end(); ++group) {
    const std::string kind = layout.Text(*group, "Class");
    if (kind != "TButton") layout.Fail(*group + ": unknown component class " + kind);
    // Each button is held by pointer because its signal connection keeps the TButton's address,
    // which must survive vector growth and the sort below.
    buttons_.push_back(std::make_unique<TButton>(ReadButton(layout, *group, scale)));
    const ButtonDesign& design = buttons_.back()->Design();
    components::Place(fixed, buttons_.back()->Handle(), design.left, design.top);
  }

  // Stable, so equal tab orders keep their order in the file: TabOrder 2, 0, 0 puts the second
  // group first, then the third, then the first. Positions are already set and do not change.
  std::stable_sort(buttons_.begin(), buttons_.end(), [](const auto& a, const auto& b) {
    return a->Design().tab_order < b->Design().tab_order;
  });
  GList* chain = nullptr;
  for (const auto& button : buttons_) chain = g_list_append(chain, button->Handle());
  components::SetFocusChain(GTK_CONTAINER(fixed), chain);
  // Frees only the list's nodes; the widgets in it are borrowed.
  g_list_free(chain);
}

TForm::~TForm() = default;

void TForm::Show() {
  // The constructor sorted buttons_, so the front one has the lowest tab order. A form without
  // buttons is shown with no focus request.
  if (!buttons_.empty()) gtk_widget_grab_focus(buttons_.front()->Handle());
  gtk_widget_show_all(window_.get());
}

// The reference stays valid as long as the form, which owns the button.
TButton& TForm::FindButton(std::string_view name) const {
  for (const auto& button : buttons_) {
    if (button->Design().name == name) return *button;
  }
  throw std::runtime_error("layout " + resource_ + ": no component " + std::string(name));
}

// If a name is missing, the throw leaves buttons earlier in tab order already bound. Should two
// methods share a name, the first in the list wins.
void TForm::BindHandlers(std::initializer_list<Method> methods) {
  for (const auto& button : buttons_) {
    const std::string& wanted = button->Design().on_click;
    if (wanted.empty()) continue;
    const auto method = std::find_if(methods.begin(), methods.end(),
                                     [&](const Method& m) { return m.name == wanted; });
    if (method == methods.end()) {
      throw std::runtime_error("layout " + resource_ + ": " + button->Design().name +
                               ".OnClick names no method " + wanted);
    }
    // Copies the handler, so the caller's list need not outlive this call.
    button->OnClick = method->handler;
  }
}
