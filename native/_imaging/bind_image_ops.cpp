// Bindings of resize_image and blend_face_region (velatrix.engine.image_ops).
#include "arrays.hpp"
#include "bindings.hpp"
#include "image_ops.hpp"

#include "common/args.hpp"
#include "common/nogil.hpp"

#include <climits>
#include <stdexcept>
#include <string>

namespace imaging {
namespace {

py::array resize_image_py(py::object frame, py::object width, py::object height) {
    // The input may have any stride. Only the output is created packed.
    InImage in = arg_image(frame, "resize_image", "frame");
    std::int64_t w = vx::arg_int(width, "resize_image", "width");
    std::int64_t h = vx::arg_int(height, "resize_image", "height");
    // The checks run on the 64-bit values, before narrowing to the int sizes that new_image takes.
    if (w <= 0 || h <= 0)
        throw std::invalid_argument("resize_image() width and height must be positive, not " +
                                    std::to_string(w) + " x " + std::to_string(h));
    if (w > INT_MAX || h > INT_MAX) throw std::overflow_error("resize_image() target size too large");
    // The frame is checked after the sizes, so a bad width or height is reported first.
    if (in.view.empty()) throw std::invalid_argument("resize_image() argument 'frame' is empty");
    // Arguments are in (height, width) order: width 640 and height 480 give a 480 x 640 x 3 array.
    OutImage out = new_image(static_cast<int>(h), static_cast<int>(w));
    {
        vx::NoGil release;
        resize_bgr(in.view, out.view);
    }
    return out.array;
}

void blend_face_region_py(py::object frame, py::object x1, py::object y1, py::object face_width,
                       py::object face_height, py::object lip, py::object mask) {
    constexpr const char* where = "blend_face_region";
    // All arguments are converted before any check, so a wrong type is reported ahead of a wrong
    // size.
    OutImage out = arg_writable_image(frame, where, "frame");
    std::int64_t x = vx::arg_int(x1, where, "x1");
    std::int64_t y = vx::arg_int(y1, where, "y1");
    std::int64_t w = vx::arg_int(face_width, where, "face_width");
    std::int64_t h = vx::arg_int(face_height, where, "face_height");
    InImage lip_in = arg_image(lip, where, "lip");
    InImage mask_in = arg_image(mask, where, "mask");
    if (w < 0 || h < 0)
        throw std::invalid_argument("blend_face_region() face_width and face_height must not be negative, not " +
                                    std::to_string(w) + " x " + std::to_string(h));
    // The mask must match the box exactly. Because mask sizes are ints, this also proves that w
    // and h fit in int for the casts below.
    if (mask_in.view.width != w || mask_in.view.height != h)
        throw std::invalid_argument("blend_face_region() mask of " + std::to_string(mask_in.view.width) + " x " +
                                    std::to_string(mask_in.view.height) + " does not match the face region of " +
                                    std::to_string(w) + " x " + std::to_string(h));
    // An empty box has nothing to blend. Returning here also lets an empty lip through, since it
    // is never read.
    if (w == 0 || h == 0) return;
    if (lip_in.view.empty()) throw std::invalid_argument("blend_face_region() argument 'lip' is empty");
    // The blend writes frame samples while reading lip and mask, so shared memory could feed
    // already-mixed samples back into the mix.
    if (overlaps(out.view, lip_in.view) || overlaps(out.view, mask_in.view))
        throw std::invalid_argument("blend_face_region() lip and mask must not share memory with frame");
    // The GIL stays released until the function returns. `out`, `lip_in` and `mask_in` keep their
    // arrays referenced.
    vx::NoGil release;
    imaging::blend_face_region(out.view, x, y, static_cast<int>(w), static_cast<int>(h), lip_in.view,
                               mask_in.view);
}

}  // namespace

void register_image_ops(py::module_& m) {
    m.def("resize_image", &resize_image_py, py::arg("frame"), py::arg("width"), py::arg("height"),
          "resize_image(frame, width, height) -> image\n\nA new height x width x 3 image: area "
          "averaging when shrinking both ways, bilinear otherwise. width and height must be positive.");
    m.def("blend_face_region", &blend_face_region_py, py::arg("frame"), py::arg("x1"), py::arg("y1"),
          py::arg("face_width"), py::arg("face_height"), py::arg("lip"), py::arg("mask"),
          "blend_face_region(frame, x1, y1, face_width, face_height, lip, mask) -> None\n\n"
          "Resizes lip (bilinear) to face_width x face_height and mixes it into frame in place at "
          "(x1, y1), sample by sample: out = (lip * m + frame * (255 - m)) / 255, where m is the mask "
          "sample at the same place (a pixel with any mask channel above 0 is inside the mask). mask "
          "must be face_height x face_width x 3; frame must be C-contiguous and writable; the part of the "
          "box outside frame is skipped; lip and mask are only read.");
}

}  // namespace imaging
