// Texts the application object composes. No toolkit here, so they test alone.
#pragma once

#include <string>
#include <string_view>

namespace components {

// The executable's file name without its extension: "/opt/x/loader.bin" gives "loader".
std::string ApplicationTitle(std::string_view exe_path);

// An error message as a sentence: "." appended unless empty or already there.
std::string ReportMessage(std::string_view message);

// The text of the error report box for `message`.
std::string ReportText(std::string_view message);

}  // namespace components
