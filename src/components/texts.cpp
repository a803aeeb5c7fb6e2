#include "components/texts.h"

namespace components {

std::string ApplicationTitle(std::string_view exe_path) {
  std::string_view name = exe_path.substr(exe_path.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string ReportMessage(std::string_view message) {
  std::string sentence(message);
  if (!sentence.empty() && !sentence.ends_with('.')) sentence += '.';
  return sentence;
}

std::string ReportText(std::string_view message) {
  // Carriage returns, as the report has always used; the label breaks lines on them.
  return ReportMessage(message) +
         "\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program.";
}

}  // namespace components
