/*
 * Builds the strings shown to the user from an executable path, a message or an exception.
 * ReportText builds on ReportMessage; DisplayMessage stands apart and handles character sets.
 */
#include "components/texts.h"

#include <glib.h>

#include <system_error>

#include "components/gtk_ptr.h"

namespace components {

std::string ApplicationTitle(std::string_view exe_path) {
  std::string_view name = exe_path.substr(exe_path.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".loader" stays whole, while "a.tar.gz" becomes "a.tar".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string ReportMessage(std::string_view message) {
  std::string sentence(message);
  if (!sentence.empty() && !sentence.ends_with('.')) sentence += '.';
  return sentence;
}

std::string DisplayMessage(const std::exception& error) {
  std::string_view names = error.what();
  GCharPtr reason;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::string raw = ": " + system->code().message();
    // Split only when what() really ends in the reason: "open x: Denied" gives "open x" and ":
    // Denied", each converted by its own rules. Otherwise the whole text is treated as a file
    // name.
    if (names.ends_with(raw)) {
      names.remove_suffix(raw.size());
      reason.reset(g_locale_to_utf8(raw.c_str(), -1, nullptr, nullptr, nullptr));
      if (!reason) reason.reset(g_utf8_make_valid(raw.c_str(), -1));
    }
  }
  const GCharPtr shown(g_filename_display_name(std::string(names).c_str()));
  return std::string(shown.get()) + (reason ? reason.get() : "");
}

std::string ReportText(std::string_view message) {
  // Carriage returns, as the report has always used; the label breaks lines on them.
  return ReportMessage(message) +
         "\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program.";
}

}  // namespace components
