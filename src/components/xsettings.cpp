#include "components/xsettings.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace components::xsettings {
namespace {

// Reads forward through the bytes; every read checks what is left first, so
// no length the bytes give can reach past them.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  void SetBigEndian(bool big) { big_endian_ = big; }

  // A number of `size` bytes (1, 2 or 4) in the announced byte order.
  std::optional<std::uint32_t> Card(std::size_t size) {
    if (size > Left()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
      value = value << 8 | bytes_[at_ + (big_endian_ ? i : size - 1 - i)];
    at_ += size;
    return value;
  }

  // `length` bytes and the padding to a multiple of four after them.
  std::optional<std::string> Padded(std::uint64_t length) {
    const std::uint64_t padded = (length + 3) & ~std::uint64_t{3};
    if (padded > Left()) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes_.data() + at_),
                     static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(padded);
    return text;
  }

  bool Skip(std::size_t size) {
    if (size > Left()) return false;
    at_ += size;
    return true;
  }

 private:
  std::size_t Left() const { return bytes_.size() - at_; }

  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
  bool big_endian_ = false;
};

enum Type : std::uint32_t { kInteger = 0, kString = 1, kColour = 2 };

std::optional<Value> ReadValue(Reader& in, std::uint32_t type) {
  switch (type) {
    case kInteger:
      if (const auto value = in.Card(4)) return static_cast<std::int32_t>(*value);
      return std::nullopt;
    case kString:
      if (const auto length = in.Card(4)) {
        if (auto text = in.Padded(*length)) return std::move(*text);
      }
      return std::nullopt;
    case kColour: {
      const auto red = in.Card(2), blue = in.Card(2), green = in.Card(2), alpha = in.Card(2);
      if (!alpha) return std::nullopt;  // the last read: had one before failed, so would it
      return Colour{static_cast<std::uint16_t>(*red), static_cast<std::uint16_t>(*blue),
                    static_cast<std::uint16_t>(*green), static_cast<std::uint16_t>(*alpha)};
    }
    default:
      return std::nullopt;  // its length unknown, nothing after it can be found
  }
}

}  // namespace

Settings Parse(std::span<const unsigned char> bytes) {
  Settings settings;
  Reader in(bytes);
  // Byte order (LSBFirst 0, MSBFirst 1), three unused, serial, count.
  const auto order = in.Card(1);
  if (!order || *order > 1) return settings;
  in.SetBigEndian(*order == 1);
  if (!in.Skip(3 + 4)) return settings;
  const auto count = in.Card(4);
  // Each: type, one unused, the name's length, the name, the setting's
  // serial, the value. The count is not trusted beyond the bytes there are.
  for (std::uint32_t n = 0; count && n < *count; ++n) {
    const auto type = in.Card(1);
    if (!type || !in.Skip(1)) break;
    const auto name_length = in.Card(2);
    if (!name_length) break;
    std::optional<std::string> name = in.Padded(*name_length);
    if (!name || !in.Skip(4)) break;
    std::optional<Value> value = ReadValue(in, *type);
    if (!value) break;
    settings.insert_or_assign(std::move(*name), std::move(*value));
  }
  return settings;
}

}  // namespace components::xsettings
