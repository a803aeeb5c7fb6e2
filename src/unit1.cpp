/*
 * Turns a click on either button into one launch of the emulator, with a script path built from
 * the running executable's own.
 */
#include "unit1.h"

#include <string_view>

#include "components/application.h"
#include "config.h"
#include "launcher/launcher.h"

TForm1* Form1 = nullptr;

namespace {

// Holds the handler until the emulator has exited, the window staying alive.
void Launch(std::string_view script) {
  // The descriptor is the child's pidfd, readable once the child ends; a failed launch throws out
  // through the click handler.
  launcher::RunEmulator(Application.ExeName(), script,
                        [](int fd) { Application.WaitUntilReadable(fd); });
}

}  // namespace

TForm1::TForm1()
    : TForm(config::kMainFormLayout),
      Button1(FindButton("Button1")),
      Button2(FindButton("Button2")) {
  // The handlers capture this, so they must not be called after the form is gone.
  BindHandlers({
      {"Button1Click", [this](TObject* sender) { Button1Click(sender); }},
      {"Button2Click", [this](TObject* sender) { Button2Click(sender); }},
  });
}

void TForm1::Button1Click(TObject*) { Launch(config::kPascalScript); }

void TForm1::Button2Click(TObject*) { Launch(config::kBasicScript); }
