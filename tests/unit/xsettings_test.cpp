#include "components/xsettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "case_name.h"

namespace components::xsettings {
// gtest prints a colour inside a Value with this.
void PrintTo(const Colour& c, std::ostream* out) {
  *out << "colour(" << c.red << ", " << c.blue << ", " << c.green << ", " << c.alpha << ")";
}
}  // namespace components::xsettings

namespace {

using components::xsettings::Colour;
using components::xsettings::Parse;
using components::xsettings::Settings;
using Bytes = std::vector<unsigned char>;

// A property's bytes as a manager writes them, in either byte order; the
// lengths and counts may be given wrong on purpose.
class Property {
 public:
  explicit Property(bool big_endian, std::uint32_t count) : big_(big_endian) {
    bytes_ = {static_cast<unsigned char>(big_ ? 1 : 0), 0, 0, 0};
    Card(4, 7);  // the serial
    Card(4, count);
  }
  Property& Integer(const std::string& name, std::int32_t value) {
    Head(0, name);
    Card(4, static_cast<std::uint32_t>(value));
    return *this;
  }
  Property& String(const std::string& name, const std::string& text) {
    Head(1, name);
    Card(4, static_cast<std::uint32_t>(text.size()));
    Padded(text);
    return *this;
  }
  Property& Colour(const std::string& name, std::uint16_t r, std::uint16_t b, std::uint16_t g,
                   std::uint16_t a) {
    Head(2, name);
    for (const std::uint16_t channel : {r, b, g, a}) Card(2, channel);
    return *this;
  }
  // A setting of another type, with a value of four bytes.
  Property& OfType(std::uint8_t type, const std::string& name) {
    Head(type, name);
    Card(4, 1);
    return *this;
  }
  // Only a type and a name's length, the name that many bytes long not there.
  Property& NameOfLength(std::uint16_t length) {
    bytes_.insert(bytes_.end(), {0, 0});
    Card(2, length);
    bytes_.insert(bytes_.end(), {'X', 'f', 't', '/'});
    return *this;
  }
  // A string setting whose length says more than follows.
  Property& StringOfLength(const std::string& name, std::uint32_t length) {
    Head(1, name);
    Card(4, length);
    bytes_.insert(bytes_.end(), {'a', 'b', 'c', 'd'});
    return *this;
  }
  Property& Cut(std::size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    return *this;
  }
  Bytes Done() const { return bytes_; }

 private:
  void Card(int size, std::uint32_t value) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (big_ ? size - 1 - i : i);
      bytes_.push_back(static_cast<unsigned char>(value >> shift));
    }
  }
  void Padded(const std::string& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.resize(bytes_.size() + (4 - text.size() % 4) % 4, 0);
  }
  void Head(std::uint8_t type, const std::string& name) {
    bytes_.insert(bytes_.end(), {type, 0});
    Card(2, static_cast<std::uint32_t>(name.size()));
    Padded(name);
    Card(4, 3);  // the setting's serial
  }

  bool big_;
  Bytes bytes_;
};

// What GNOME's settings daemon announces at 200 %, among a string and a colour.
Property Desktop(bool big_endian) {
  return Property(big_endian, 5)
      .Integer("Gdk/WindowScalingFactor", 2)
      .String("Net/ThemeName", "Adwaita")
      .Integer("Gdk/UnscaledDPI", 96 * 1024)
      .Colour("Gtk/Colour", 0xffff, 0x8000, 0x0001, 0xfffe)
      .Integer("Xft/DPI", 192 * 1024);
}
const Settings kDesktop{{"Gdk/WindowScalingFactor", 2},
                        {"Net/ThemeName", std::string("Adwaita")},
                        {"Gdk/UnscaledDPI", 96 * 1024},
                        {"Gtk/Colour", Colour{0xffff, 0x8000, 0x0001, 0xfffe}},
                        {"Xft/DPI", 192 * 1024}};

struct ParseCase {
  const char* name;
  Bytes bytes;
  Settings expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class XSettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(XSettingsParse, FindsTheWholeSettingsAndNothingPastTheBytes) {
  const ParseCase& c = GetParam();
  const Bytes exact(c.bytes);  // a heap block of exactly these bytes
  EXPECT_EQ(Parse(exact), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    , XSettingsParse,
    ::testing::Values(
        ParseCase{"EmptyProperty", {}, {}},
        ParseCase{"ShorterThanTheHeader", Property(false, 0).Cut(1).Done(), {}},
        ParseCase{"NoSettings", Property(false, 0).Done(), {}},
        ParseCase{"LittleEndian", Desktop(false).Done(), kDesktop},
        ParseCase{"BigEndian", Desktop(true).Done(), kDesktop},
        ParseCase{"ByteOrderNeitherLsbNorMsbFirst",
                  [] {
                    Bytes b = Desktop(false).Done();
                    b[0] = 2;
                    return b;
                  }(),
                  {}},
        ParseCase{
            "NegativeInteger", Property(true, 1).Integer("Gtk/X", -5).Done(), {{"Gtk/X", -5}}},
        // Names and strings of each length against the padding to four.
        ParseCase{"PaddingAfterEachLength",
                  Property(false, 5)
                      .String("a", "")
                      .String("ab", "x")
                      .String("abc", "xy")
                      .String("abcd", "xyz")
                      .Integer("abcde", 1)
                      .Done(),
                  {{"a", std::string()},
                   {"ab", std::string("x")},
                   {"abc", std::string("xy")},
                   {"abcd", std::string("xyz")},
                   {"abcde", 1}}},
        ParseCase{"EmptyName", Property(false, 1).Integer("", 4).Done(), {{"", 4}}},
        ParseCase{"LaterOfTheSameNameWins",
                  Property(false, 2).Integer("Xft/DPI", 1).Integer("Xft/DPI", 2).Done(),
                  {{"Xft/DPI", 2}}},
        ParseCase{
            "UnknownTypeEndsTheReading",
            Property(false, 3).Integer("Gdk/A", 1).OfType(3, "Gdk/B").Integer("Gdk/C", 2).Done(),
            {{"Gdk/A", 1}}},
        ParseCase{"TruncatedValueKeepsTheSettingsBefore",
                  Property(false, 2).Integer("Gdk/A", 1).Integer("Gdk/B", 2).Cut(1).Done(),
                  {{"Gdk/A", 1}}},
        ParseCase{
            "TruncatedColour", Property(true, 1).Colour("Gtk/C", 1, 2, 3, 4).Cut(2).Done(), {}},
        ParseCase{"NameLongerThanTheData",
                  Property(false, 2).Integer("Gdk/A", 1).NameOfLength(0xffff).Done(),
                  {{"Gdk/A", 1}}},
        ParseCase{"StringLongerThanTheData",
                  Property(false, 2).Integer("Gdk/A", 1).StringOfLength("S", 0xffffffff).Done(),
                  {{"Gdk/A", 1}}},
        ParseCase{
            "StringJustLongerThanTheData", Property(false, 1).StringOfLength("S", 5).Done(), {}},
        ParseCase{"CountBeyondTheSettings",
                  Property(false, 0xffffffff).Integer("Gdk/A", 1).Done(),
                  {{"Gdk/A", 1}}},
        ParseCase{"CountShortOfTheSettings",
                  Property(false, 1).Integer("Gdk/A", 1).Integer("Gdk/B", 2).Done(),
                  {{"Gdk/A", 1}}}),
    CaseName());

// Every prefix of a valid property, in both byte orders, and every byte of it
// changed to a few hostile values: each parses without reading past its
// bytes (as the sanitizer build checks), a prefix finds only settings the
// whole property has, with their values, and nothing found is longer than
// the bytes it came from.
TEST(XSettingsParseHostile, PrefixesAndChangedBytesStayWithinTheBytes) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const Bytes whole = Desktop(big_endian).Done();
    for (std::size_t size = 0; size <= whole.size(); ++size) {
      const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      for (const auto& [name, value] : Parse(prefix)) {
        const auto found = kDesktop.find(name);
        ASSERT_NE(found, kDesktop.end()) << name << " from " << size << " bytes";
        EXPECT_EQ(found->second, value) << name << " from " << size << " bytes";
      }
    }
    for (std::size_t at = 0; at < whole.size(); ++at) {
      for (const unsigned char byte : {0x00, 0x01, 0x03, 0x7f, 0x80, 0xff}) {
        Bytes changed = whole;
        changed[at] = byte;
        // What is found is made of the bytes: no more of them than there are.
        std::size_t taken = 0;
        for (const auto& [name, value] : Parse(changed)) {
          taken += name.size();
          if (const auto* text = std::get_if<std::string>(&value)) taken += text->size();
        }
        EXPECT_LE(taken, changed.size()) << "byte " << at << " as " << int{byte};
      }
    }
  }
}

}  // namespace
