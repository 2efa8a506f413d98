/*
 * Turns Python objects into raw image views for the imaging bindings. checked_array requires an
 * ndarray of uint8 with shape (height, width, 3) whose sides fit in an int. arg_image accepts any
 * such array whose pixels are packed within rows and copies it only when they are not.
 * arg_writable_image requires a C-contiguous, writable array, since results are written into it,
 * and new_image allocates a fresh output. Each InImage or OutImage carries the array together with
 * its view, so the buffer stays referenced while the view is used.
 */
#include "arrays.hpp"

#include "common/args.hpp"

#include <climits>
#include <string>

namespace imaging {
namespace {

std::string prefix(const char* where, const char* name) {
    return std::string(where) + "() argument '" + name + "' ";
}

// Checks type, dtype and shape; returns the array.
py::array checked_array(py::handle obj, const char* where, const char* name) {
    if (!py::isinstance<py::array>(obj)) vx::type_error(where, name, "numpy.ndarray", obj);
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.dtype().num() != py::dtype::of<std::uint8_t>().num())
        throw py::value_error(prefix(where, name) + "must have dtype uint8, not " +
                              py::str(arr.dtype()).cast<std::string>());
    if (arr.ndim() != 3 || arr.shape(2) != 3)
        throw py::value_error(prefix(where, name) + "must have shape (height, width, 3), not " +
                              py::repr(py::tuple(arr.attr("shape"))).cast<std::string>());
    // Height and width are stored as int in the views.
    if (arr.shape(0) > INT_MAX || arr.shape(1) > INT_MAX)
        throw py::value_error(prefix(where, name) + "is too large");
    return arr;
}

bool packed_rows(const py::array& arr) {
    // Pixels must be three adjacent bytes and adjacent within a row, but rows may be padded. For
    // example, a crop of a 640-wide image has row stride 1920 with a smaller shape(1).
    return arr.strides(2) == 1 && arr.strides(1) == 3 && arr.strides(0) >= 3 * arr.shape(1);
}

}  // namespace

InImage arg_image(py::handle obj, const char* where, const char* name) {
    py::array arr = checked_array(obj, where, name);
    // Only arrays without packed rows are copied into C order.
    if (!packed_rows(arr)) arr = py::array::ensure(arr, py::array::c_style);
    if (!arr) throw py::error_already_set();
    ImageView view{static_cast<const std::uint8_t*>(arr.data()), static_cast<int>(arr.shape(0)),
                   static_cast<int>(arr.shape(1)), arr.strides(0)};
    return InImage{std::move(arr), view};
}

OutImage arg_writable_image(py::handle obj, const char* where, const char* name) {
    py::array arr = checked_array(obj, where, name);
    if (!(arr.flags() & py::array::c_style))
        throw py::value_error(prefix(where, name) + "must be C-contiguous");
    if (!arr.writeable()) throw py::value_error(prefix(where, name) + "must be writable");
    MutableImageView view{static_cast<std::uint8_t*>(arr.mutable_data()),
                          static_cast<int>(arr.shape(0)), static_cast<int>(arr.shape(1)),
                          static_cast<std::ptrdiff_t>(arr.shape(1)) * 3};
    return OutImage{std::move(arr), view};
}

OutImage new_image(int height, int width) {
    py::array_t<std::uint8_t> arr({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
                                   static_cast<py::ssize_t>(3)});
    MutableImageView view{arr.mutable_data(), height, width, static_cast<std::ptrdiff_t>(width) * 3};
    return OutImage{std::move(arr), view};
}

// Compares byte spans from each view's first byte to the end of its last row. Interleaved views
// can therefore count as overlapping even when they share no pixel.
bool overlaps(ImageView a, ImageView b) {
    // An empty view overlaps nothing.
    if (a.empty() || b.empty()) return false;
    auto begin = [](const ImageView& v) { return reinterpret_cast<std::uintptr_t>(v.data); };
    auto end = [&](const ImageView& v) {
        return begin(v) + static_cast<std::uintptr_t>(v.height - 1) * static_cast<std::uintptr_t>(v.stride) +
               v.row_bytes();
    };
    return begin(a) < end(b) && begin(b) < end(a);
}

}  // namespace imaging
