/*
 * Moves pictures between PNG files and tightly packed 8-bit RGBA buffers through libpng's
 * simplified png_image interface, with rows top-down at a stride of width * 4.
 */
#include "tools/pngout/png_out.h"

#include <png.h>

#include <cstdio>

namespace tvtools {

bool WriteRgbaPng(const std::string& path, int width, int height,
                  const std::vector<std::uint8_t>& rgba) {
    // A 2 x 3 picture needs at least 24 bytes; a larger buffer is accepted and only its first 24
    // bytes are used.
    if (width <= 0 || height <= 0 || rgba.size() < size_t(width) * size_t(height) * 4) return false;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    const bool ok =
        png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), width * 4, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool ReadRgbaPng(const std::string& path, int* width, int* height,
                 std::vector<std::uint8_t>* rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Set after begin_read, so libpng converts whatever the file stores to RGBA, and
    // PNG_IMAGE_SIZE then gives width * height * 4.
    image.format = PNG_FORMAT_RGBA;
    rgba->assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    *width = int(image.width);
    *height = int(image.height);
    return true;
}

} // namespace tvtools
