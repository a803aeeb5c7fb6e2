// The desktop's settings as an XSETTINGS manager announces them to X11
// programs, read from the bytes of its _XSETTINGS_SETTINGS property. No X11
// here: the caller fetches the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <variant>

namespace components::xsettings {

// In the order the protocol sends the channels.
struct Colour {
  std::uint16_t red, blue, green, alpha;
  bool operator==(const Colour&) const = default;
};

using Value = std::variant<std::int32_t, std::string, Colour>;
using Settings = std::map<std::string, Value, std::less<>>;

// Each setting by name (a later one of the same name wins). Nothing past
// `bytes` is read whatever they say: the first setting that does not fit, or
// whose type is unknown, ends the reading, and those before it are kept;
// bytes without a whole header give none.
Settings Parse(std::span<const unsigned char> bytes);

}  // namespace components::xsettings
