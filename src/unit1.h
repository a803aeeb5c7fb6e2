// The main window: two buttons, each starting the emulator on one script.
#pragma once

#include "components/form.h"

class TForm1 : public TForm {
 public:
  TForm1();

  TButton& Button1;
  TButton& Button2;

  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
};

extern TForm1* Form1;
