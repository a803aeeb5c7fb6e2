// Build step: turns the icon's PNG images into the two forms the window
// system takes as they stand, so the program sends them without converting
// or copying anything at start-up.
//
//   pack PROPERTY LEGACY LEGACY_PNG PNG...
//
// Words are 32 bits in the byte order of the machine the program is built
// for (ICON_BIG_ENDIAN), the order the X server is told a client uses; in a
// cross build it may not be this machine's.
// PROPERTY: the _NET_WM_ICON value: width, height, then the rows of
// 0xAARRGGBB pixels, for each PNG, largest first: a server that takes no
// request that big is sent the tail.
// LEGACY: the old-style icon for WM_HINTS: width and height as words,
// then a 1-bit image and its mask, each in X bitmap layout (rows padded to
// bytes, least significant bit leftmost), made from LEGACY_PNG.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "argb.h"

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // row by row, no padding
};

bool Read(const char* path, Image& image) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  image.argb = PixbufToArgb(pixbuf);
  g_object_unref(pixbuf);
  return true;
}

void PutWord(std::ofstream& out, std::uint32_t word) {
  if constexpr ((std::endian::native == std::endian::big) != bool{ICON_BIG_ENDIAN})
    word = __builtin_bswap32(word);
  out.write(reinterpret_cast<const char*>(&word), sizeof word);
}

// One bit per pixel, set where `on` holds.
template <typename On>
std::vector<unsigned char> Bitmap(const Image& image, On on) {
  const int row = (image.width + 7) / 8;
  std::vector<unsigned char> bits(static_cast<std::size_t>(row * image.height));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (on(image.argb[static_cast<std::size_t>(y * image.width + x)]))
        bits[static_cast<std::size_t>(y * row + x / 8)] |= static_cast<unsigned char>(1 << (x % 8));
    }
  }
  return bits;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PROPERTY LEGACY LEGACY_PNG PNG...\n", argv[0]);
    return 2;
  }
  std::vector<Image> images(static_cast<std::size_t>(argc - 4));
  for (int i = 4; i < argc; ++i) {
    if (!Read(argv[i], images[static_cast<std::size_t>(i - 4)])) return 1;
  }
  std::ranges::stable_sort(images, std::greater{},
                           [](const Image& image) { return image.argb.size(); });
  std::ofstream property(argv[1], std::ios::binary);
  for (const Image& image : images) {
    PutWord(property, static_cast<std::uint32_t>(image.width));
    PutWord(property, static_cast<std::uint32_t>(image.height));
    for (const std::uint32_t pixel : image.argb) PutWord(property, pixel);
  }

  Image image;
  if (!Read(argv[3], image)) return 1;
  std::ofstream legacy(argv[2], std::ios::binary);
  PutWord(legacy, static_cast<std::uint32_t>(image.width));
  PutWord(legacy, static_cast<std::uint32_t>(image.height));
  // The window manager draws set bits in its icon foreground (black by
  // default) and clear ones in its background: dark, opaque pixels are set.
  const auto dark = [](std::uint32_t p) {
    const unsigned luma =
        (299 * (p >> 16 & 0xff) + 587 * (p >> 8 & 0xff) + 114 * (p & 0xff)) / 1000;
    return (p >> 24) >= 128 && luma < 128;
  };
  const auto opaque = [](std::uint32_t p) { return (p >> 24) >= 128; };
  for (const auto& bits : {Bitmap(image, dark), Bitmap(image, opaque)})
    legacy.write(reinterpret_cast<const char*>(bits.data()),
                 static_cast<std::streamsize>(bits.size()));
  return property && legacy ? 0 : 1;
}
