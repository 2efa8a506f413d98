#include "image_ops.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace imaging {
namespace {

cv::Mat wrap(ImageView img) {
    return cv::Mat(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.data),
                   static_cast<std::size_t>(img.stride));
}

// round(x / 255) for 0 <= x <= 255 * 255, without a division.
inline std::uint32_t div255(std::uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

void blend_row(std::uint8_t* out, const std::uint8_t* lip, const std::uint8_t* mask, int n) {
    for (int i = 0; i < n; ++i, out += 3, lip += 3, mask += 3) {
        std::uint32_t a = std::max(std::max(mask[0], mask[1]), mask[2]);
        std::uint32_t b = 255 - a;
        out[0] = static_cast<std::uint8_t>(div255(lip[0] * a + out[0] * b));
        out[1] = static_cast<std::uint8_t>(div255(lip[1] * a + out[1] * b));
        out[2] = static_cast<std::uint8_t>(div255(lip[2] * a + out[2] * b));
    }
}

}  // namespace

void resize_bgr(ImageView src, MutableImageView dst) {
    if (src.empty() || dst.empty()) throw std::invalid_argument("cannot resize an empty image");
    bool shrink = dst.width <= src.width && dst.height <= src.height;
    cv::Mat out = wrap(dst);
    const std::uint8_t* target = out.data;
    cv::resize(wrap(src), out, out.size(), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    if (out.data != target) throw std::logic_error("resize_bgr: output was reallocated");
}

void blend_face_region(MutableImageView frame, std::int64_t x1, std::int64_t y1, int face_width,
                       int face_height, ImageView lip, ImageView mask) {
    if (face_width <= 0 || face_height <= 0) return;
    // Clip the box to the frame; test the far side first so that x1 + width cannot overflow.
    if (x1 >= frame.width || y1 >= frame.height) return;
    if (x1 + face_width <= 0 || y1 + face_height <= 0) return;
    const int col0 = static_cast<int>(std::max<std::int64_t>(x1, 0));
    const int row0 = static_cast<int>(std::max<std::int64_t>(y1, 0));
    const int col1 = static_cast<int>(std::min<std::int64_t>(x1 + face_width, frame.width));
    const int row1 = static_cast<int>(std::min<std::int64_t>(y1 + face_height, frame.height));
    // Box coordinates of the first visible pixel.
    const int box_col = static_cast<int>(col0 - x1);
    const int box_row = static_cast<int>(row0 - y1);

    ImageView fitted = lip;
    std::vector<std::uint8_t> scratch;
    if (lip.width != face_width || lip.height != face_height) {
        if (lip.empty()) throw std::invalid_argument("cannot blend an empty lip image");
        scratch.resize(static_cast<std::size_t>(face_width) * 3 * static_cast<std::size_t>(face_height));
        MutableImageView dst{scratch.data(), face_height, face_width,
                             static_cast<std::ptrdiff_t>(face_width) * 3};
        cv::Mat out = wrap(dst);
        cv::resize(wrap(lip), out, out.size(), 0, 0, cv::INTER_LINEAR);
        fitted = dst;
    }

    const int n = col1 - col0;
    for (int r = row0; r < row1; ++r) {
        const int br = box_row + (r - row0);
        blend_row(frame.data + r * frame.stride + static_cast<std::ptrdiff_t>(col0) * 3,
                  fitted.data + br * fitted.stride + static_cast<std::ptrdiff_t>(box_col) * 3,
                  mask.data + br * mask.stride + static_cast<std::ptrdiff_t>(box_col) * 3, n);
    }
}

}  // namespace imaging
