// A pixbuf's pixels as the window system's icon property holds them: one
// 0xAARRGGBB word a pixel, row by row without padding. Shared by the build
// step that packs the icon and by the tests that check what a window shows.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<std::uint32_t> PixbufToArgb(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  std::vector<std::uint32_t> argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, in += channels) {
      const std::uint32_t alpha = channels == 4 ? in[3] : 0xff;
      argb.push_back(alpha << 24 | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2]);
    }
  }
  return argb;
}
