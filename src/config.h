// The few constants of the launcher, in one place.
#pragma once

#include <string_view>

namespace config {

// Program started on a click, looked up along PATH.
inline constexpr std::string_view kEmulator = "dosbox";

// Launch scripts, appended to the executable's directory as they stand
// (so an executable in "/" gives "//res/...").
inline constexpr std::string_view kPascalScript = "/res/run_pasc.bat";
inline constexpr std::string_view kBasicScript = "/res/run_bas.bat";

// Resources compiled into the executable.
inline constexpr char kMainFormLayout[] = "/loader/TFORM1";
inline constexpr char kMainIcon[] = "/loader/MAINICON";

// The class of every window (the second half of WM_CLASS): the menu entry's
// StartupWMClass names it, which is how a desktop finds the entry's icon and
// name for the running window.
inline constexpr char kWindowClass[] = "Loader";

}  // namespace config
