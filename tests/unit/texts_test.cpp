#include "components/texts.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.name << " " << ::testing::PrintToString(c.input);
}

class Title : public ::testing::TestWithParam<TextCase> {};

TEST_P(Title, IsTheExecutableNameWithoutExtension) {
  EXPECT_EQ(components::ApplicationTitle(GetParam().input), GetParam().expected)
      << "path: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Title,
    ::testing::Values(TextCase{"Plain", "/opt/tools/loader", "loader"},
                      TextCase{"OneExtension", "/opt/tools/loader.bin", "loader"},
                      TextCase{"DotInTheFolderOnly", "/a.d/loader", "loader"},
                      TextCase{"OnlyTheLastExtension", "/x/my.app.exe", "my.app"},
                      TextCase{"HiddenFileKeepsItsDot", "/x/.hidden", ".hidden"},
                      TextCase{"NoFolder", "loader", "loader"}),
    CaseName());

class Report : public ::testing::TestWithParam<TextCase> {};

TEST_P(Report, EndsTheMessageWithAStopAndAddsTheChoice) {
  EXPECT_EQ(
      components::ReportText(GetParam().input),
      GetParam().expected +
          "\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program.")
      << "message: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(TextCase{"NotFound", "Executable not found: \"dosbox\"",
                               "Executable not found: \"dosbox\"."},
                      TextCase{"ForkRefused", "Failed to Fork process", "Failed to Fork process."},
                      TextCase{"StopNotDoubled", "Already a sentence.", "Already a sentence."},
                      TextCase{"EmptyStaysEmpty", "", ""}),
    CaseName());

}  // namespace
