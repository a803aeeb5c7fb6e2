// Texts the application object composes. No display needed, so they test alone.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace components {

// The executable's file name without its extension: "/opt/x/loader.bin" gives "loader".
std::string ApplicationTitle(std::string_view exe_path);

// An error message as a sentence: "." appended unless empty or already there.
std::string ReportMessage(std::string_view message);

// An error's message as valid UTF-8, for display in any locale: the reason
// of a std::system_error (what() ends in ": " and it) converted from the
// locale's character set, and the rest, which may name files, as GLib
// displays file names (honouring G_FILENAME_ENCODING).
std::string DisplayMessage(const std::exception& error);

// The text of the error report box for `message`.
std::string ReportText(std::string_view message);

}  // namespace components
