// The main window as built in this process from the layout compiled in, on
// the test's X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

#include "unit1.h"

namespace {

struct Area {
  int x, y, width, height;
  // Compares all four fields, so a widget that moved without changing size still counts as
  // different.
  bool operator==(const Area&) const = default;
};

// Lets a failed EXPECT_EQ print readable areas: {16, 8, 175, 32} comes out as 175x32+16+8.
std::ostream& operator<<(std::ostream& out, const Area& a) {
  return out << a.width << "x" << a.height << "+" << a.x << "+" << a.y;
}

Area AllocationOf(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {a.x, a.y, a.width, a.height};
}

// Runs the toolkit until `done` holds, for ten seconds at most.
template <typename Done>
bool IterateUntil(Done done) {
  // The condition is tested before the loop runs, so one that already holds returns true without
  // dispatching anything.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

class Form1Test : public ::testing::Test {
 protected:
  // Runs once, before the first form is built, since widgets need an initialised toolkit; without
  // a display gtk_init_check returns false instead of ending the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(Form1Test, IsBuiltFromItsStoredLayout) {
  TForm1 form;
  EXPECT_STREQ(gtk_window_get_title(form.Handle()), "loader");
  gint width = 0, height = 0;
  gtk_window_get_default_size(form.Handle(), &width, &height);
  EXPECT_EQ(width, 203);
  EXPECT_EQ(height, 91);
  // The pair holds a reference, so the form's own buttons are examined, not copies.
  for (const auto& [button, caption] :
       {std::pair<TButton&, const char*>{form.Button1, "Запустить Pascal"},
        {form.Button2, "Запустить Basic"}}) {
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button.Handle())), caption);
    EXPECT_TRUE(button.OnClick) << caption;
  }
  form.Show();
  EXPECT_EQ(gtk_window_get_focus(form.Handle()), form.Button1.Handle());
}

TEST_F(Form1Test, ButtonsKeepTheirPlaceAndSizeWhateverTheWindowSize) {
  TForm1 form;
  form.Show();
  GtkWidget* window = GTK_WIDGET(form.Handle());
  // 60x30 is smaller than the buttons' extent, 16+175=191 by 48+32=80, and the last size checks
  // the way back from it.
  for (const auto& [width, height] : {std::pair{203, 91}, {480, 320}, {60, 30}, {203, 91}}) {
    SCOPED_TRACE(testing::Message() << "window " << width << "x" << height);
    gtk_window_resize(form.Handle(), width, height);
    // A resize is only a request; the new allocation arrives through later events.
    ASSERT_TRUE(IterateUntil([&] {
      const Area now = AllocationOf(window);
      return now.width == width && now.height == height;
    })) << "window allocated "
        << AllocationOf(window);
    while (gtk_events_pending()) gtk_main_iteration();
    EXPECT_EQ(AllocationOf(form.Button1.Handle()), (Area{16, 8, 175, 32}));
    EXPECT_EQ(AllocationOf(form.Button2.Handle()), (Area{16, 48, 175, 32}));
  }
}

}  // namespace
