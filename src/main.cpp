#include "components/application.h"
#include "config.h"
#include "launcher/launcher.h"
#include "unit1.h"

int main(int argc, char* argv[]) {
  // Read first: the launch scripts are found beside this path even if the
  // executable is later moved or replaced.
  Application.Initialize(argc, argv, launcher::ReadExecutablePath(), config::kMainIcon,
                         config::kWindowClass);
  Application.CreateForm(Form1);
  Application.Run();
  return 0;
}
