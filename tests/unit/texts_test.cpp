/*
 * Checks the texts made for the user: the application title from a path, the report around an
 * error message, and the conversion of a caught exception to valid UTF-8. Each is a table of
 * inputs and exact results run through a parameterized suite; the last throws real exceptions,
 * since the result depends on the exception's type as well as its text.
 */
#include "components/texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

#include <glib.h>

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

// Only a dot inside the last path component, and not at its start, begins an extension. So
// "/x/my.app.exe" loses ".exe" alone, while "/a.d/loader" and "/x/.hidden" keep their whole names.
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

// The choice follows whatever the message is, even an empty one. `expected` therefore holds only
// the part before it, and lines are separated by \r.
TEST_P(Report, EndsTheMessageWithAStopAndAddsTheChoice) {
  EXPECT_EQ(
      components::ReportText(GetParam().input),
      GetParam().expected +
          "\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program.")
      << "message: " << GetParam().input;
}

// The stop goes after a closing quote, and is left out when the message already ends in one or is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(TextCase{"NotFound", "Executable not found: \"dosbox\"",
                               "Executable not found: \"dosbox\"."},
                      TextCase{"ForkRefused", "Failed to Fork process", "Failed to Fork process."},
                      TextCase{"StopNotDoubled", "Already a sentence.", "Already a sentence."},
                      TextCase{"EmptyStaysEmpty", "", ""}),
    CaseName());

// A reason in bytes no ASCII locale can read, as an 8-bit locale's would be.
class EightBitCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "eight-bit"; }
  // The same bytes for every code. Neither is valid UTF-8 here: each would have to be followed by
  // a continuation byte, so each is replaced separately.
  std::string message(int) const override { return "\xCF\xD4"; }
};

struct DisplayCase {
  const char* name;
  // Throws by itself, so the exception reaches the handler with its own type, not cut down to a
  // base class.
  std::function<void()> raise;
  std::string expected;  // in the test's locale, "C"
};

void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, IsValidUtf8WithTheReasonAndTheFileNamesConvertedApart) {
  try {
    GetParam().raise();
    FAIL() << "nothing raised";
  } catch (const std::exception& error) {
    const std::string shown = components::DisplayMessage(error);
    EXPECT_EQ(shown, GetParam().expected);
    // Given an explicit length, the check covers the whole string and also rejects a zero byte
    // inside it.
    EXPECT_TRUE(g_utf8_validate(shown.c_str(), static_cast<gssize>(shown.size()), nullptr));
  }
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One replacement stands for each unreadable byte: five in the file name, two in the reason. The
// readable text around them must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Display,
    ::testing::Values(
        DisplayCase{"PlainMessageAsItIs",
                    [] { throw std::runtime_error("Executable not found: \"dosbox\""); },
                    "Executable not found: \"dosbox\""},
        DisplayCase{"SystemReasonAfterTheMessage",
                    [] {
                      // what() joins the text and the category's reason with ": ", which is where
                      // the expected message gets its second half.
                      throw std::system_error(EACCES, std::generic_category(),
                                              "Cannot start \"/usr/bin/dosbox\"");
                    },
                    "Cannot start \"/usr/bin/dosbox\": Permission denied"},
        DisplayCase{"FileNameNotInTheFileNameEncoding",
                    [] {
                      throw std::system_error(ENOEXEC, std::generic_category(),
                                              "Cannot start \"/\xEB\xCC\xC1\xD3\xD3/dosbox\"");
                    },
                    "Cannot start \"/" + kReplacement + kReplacement + kReplacement + kReplacement +
                        kReplacement + "/dosbox\": Exec format error"},
        DisplayCase{"ReasonNotInTheLocaleCharset",
                    [] {
                      // Static because the error code keeps only a pointer to its category, which
                      // must still be valid when the handler asks for the message.
                      static const EightBitCategory category;
                      throw std::system_error(1, category, "Cannot start \"/bin/dosbox\"");
                    },
                    "Cannot start \"/bin/dosbox\": " + kReplacement + kReplacement}),
    CaseName());

}  // namespace
