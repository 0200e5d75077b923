// Writes top-down RGBA pictures as PNG files (frame shots of tools and
// tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvtools {

bool WriteRgbaPng(const std::string& path, int width, int height,
                  const std::vector<std::uint8_t>& rgba);
// Reads a PNG into top-down RGBA (8 bits a channel); false when it cannot.
bool ReadRgbaPng(const std::string& path, int* width, int* height, std::vector<std::uint8_t>* rgba);

} // namespace tvtools
