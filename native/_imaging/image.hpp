// Plain views of packed BGR images (3 bytes per pixel) as the cores see them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

struct ImageView {
    const std::uint8_t* data = nullptr;
    int height = 0;
    int width = 0;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next

    bool empty() const { return height == 0 || width == 0; }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width) * 3; }
};

struct MutableImageView {
    std::uint8_t* data = nullptr;
    int height = 0;
    int width = 0;
    std::ptrdiff_t stride = 0;

    bool empty() const { return height == 0 || width == 0; }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width) * 3; }
    operator ImageView() const { return ImageView{data, height, width, stride}; }
};

}  // namespace imaging
