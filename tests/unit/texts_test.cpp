#include "components/texts.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

class Title : public ::testing::TestWithParam<TextCase> {};

TEST_P(Title, IsTheExecutableNameWithoutExtension) {
  EXPECT_EQ(components::ApplicationTitle(GetParam().input), GetParam().expected)
      << "path: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Cases, Title,
                         ::testing::Values(TextCase{"/opt/tools/loader", "loader"},
                                           TextCase{"/opt/tools/loader.bin", "loader"},
                                           TextCase{"/a.d/loader", "loader"},
                                           TextCase{"/x/my.app.exe", "my.app"},
                                           TextCase{"/x/.hidden", ".hidden"},
                                           TextCase{"loader", "loader"}));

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
    ::testing::Values(TextCase{"Executable not found: \"dosbox\"",
                               "Executable not found: \"dosbox\"."},
                      TextCase{"Failed to Fork process", "Failed to Fork process."},
                      TextCase{"Already a sentence.", "Already a sentence."}, TextCase{"", ""}));

}  // namespace
