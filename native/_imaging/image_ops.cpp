#include "image_ops.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

namespace imaging {
namespace {

cv::Mat wrap(ImageView img) {
    return cv::Mat(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.data),
                   static_cast<std::size_t>(img.stride));
}

// x86-64 builds carry an AVX2 copy of the mixing loop, picked at load time.
#if defined(__x86_64__) && defined(__GNUC__)
#define VX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_VECTOR_CLONES
#endif

// Mixes `bytes` samples of one row: each sample of `out` with the lip sample at the same
// place, weighted by the mask sample there. Plain byte arrays in 16-bit lanes, which the
// compiler vectorises.
VX_VECTOR_CLONES
void blend_row(std::uint8_t* out, const std::uint8_t* lip, const std::uint8_t* mask, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        const std::uint16_t a = mask[i];
        // lip * a + out * (255 - a) <= 255 * 255; then division by 255, rounded to nearest.
        const std::uint16_t x = static_cast<std::uint16_t>(lip[i] * a + out[i] * (255 - a) + 128);
        out[i] = static_cast<std::uint8_t>((x + (x >> 8)) >> 8);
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
    cv::Mat scratch;
    if (lip.width != face_width || lip.height != face_height) {
        if (lip.empty()) throw std::invalid_argument("cannot blend an empty lip image");
        cv::resize(wrap(lip), scratch, cv::Size(face_width, face_height), 0, 0, cv::INTER_LINEAR);
        fitted = ImageView{scratch.data, face_height, face_width, static_cast<std::ptrdiff_t>(scratch.step)};
    }

    const int bytes = (col1 - col0) * 3;
    for (int r = row0; r < row1; ++r) {
        const int br = box_row + (r - row0);
        blend_row(frame.data + r * frame.stride + static_cast<std::ptrdiff_t>(col0) * 3,
                  fitted.data + br * fitted.stride + static_cast<std::ptrdiff_t>(box_col) * 3,
                  mask.data + br * mask.stride + static_cast<std::ptrdiff_t>(box_col) * 3, bytes);
    }
}

}  // namespace imaging
