// compute_mask_bbox: the face data's masks from the HDF5 reader process, each decoded by
// the engine's decode_jpeg (looked up at every call, so a replaced one is seen).
#include "common/args.hpp"
#include "h5/reader_process.hpp"
#include "quillon/bindings.hpp"
#include "quillon/mask_bbox.hpp"
#include "common/nogil.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;

namespace quillon {
namespace {

// Names this function in every argument error raised here, so errors from the opener below and
// from compute_mask_bbox itself read alike.
constexpr const char* kWhere = "compute_mask_bbox";

// The masks' reader, started on a path or on the whole content of a readable, seekable
// byte stream.
vx::h5::ReaderProcess open_face_data(const py::object& h5_data) {
    // Both ways of opening ask for the same single dataset, the strings "face_masks".
    const std::vector<vx::h5::ReaderProcess::Request> masks{
        vx::h5::ReaderProcess::Request::strings("face_masks")};
    // Only an exact str is taken as a path; a str subclass falls through to the stream check and
    // must then offer read and seek.
    if (PyUnicode_CheckExact(h5_data.ptr())) {
        std::string path = vx::arg_path(h5_data, kWhere, "h5_data");
        vx::NoGil release;
        return vx::h5::ReaderProcess::open(path, masks);
    }
    if (!py::hasattr(h5_data, "read") || !py::hasattr(h5_data, "seek"))
        vx::type_error(kWhere, "h5_data", "str or a binary stream", h5_data);
    // Saves the position and restores it after reading from offset 0, so the caller's stream ends
    // where it started even though its whole content is read.
    py::object pos = h5_data.attr("tell")();
    h5_data.attr("seek")(0);
    py::object content = h5_data.attr("read")();
    h5_data.attr("seek")(pos);
    // The read result must be bytes; the view v stays valid while `bytes` lives, which covers the
    // GIL-free open below.
    py::bytes bytes = vx::arg_bytes(content, kWhere, "h5_data.read()");
    std::string_view v = vx::view(bytes);
    vx::NoGil release;
    return vx::h5::ReaderProcess::open_image(v.data(), v.size(), masks);
}

py::tuple compute_mask_bbox(const py::object& h5_data, const py::object& frame_w,
                            const py::object& frame_h, const py::object& padding) {
    const std::int64_t w = vx::arg_int(frame_w, kWhere, "frame_w");
    const std::int64_t h = vx::arg_int(frame_h, kWhere, "frame_h");
    const std::int64_t pad = vx::arg_int(padding, kWhere, "padding");
    // Looked up on every call rather than cached, so a decode_jpeg replaced on that module is the
    // one used.
    py::object decode_jpeg = py::module_::import("velatrix.engine.compression").attr("decode_jpeg");
    // Built outside the try so it outlives the reader and box() can be taken after the scan.
    MaskUnion running(w, h);
    try {
        vx::h5::ReaderProcess reader = open_face_data(h5_data);
        std::size_t count;
        {
            vx::NoGil release;
            // Number of mask elements; each loop turn then takes the next one through element(),
            // in order.
            count = reader.strings();
        }
        std::string jpeg;
        for (std::size_t i = 0; i < count; ++i) {
            {
                vx::NoGil release;
                jpeg = reader.element();  // one mask at a time
            }
            // Empty elements are skipped without decoding.
            if (jpeg.empty()) continue;
            py::object decoded = decode_jpeg(py::bytes(jpeg));
            // forcecast converts other numeric arrays to uint8; a failed conversion gives an empty
            // result with the Python error already set.
            auto mask = py::array_t<std::uint8_t, py::array::forcecast>::ensure(decoded);
            if (!mask) throw py::error_already_set();
            if (mask.ndim() != 3 && mask.ndim() != 2)
                throw py::value_error("decode_jpeg returned an array of " +
                                      std::to_string(mask.ndim()) + " dimensions");
            // A 2-D mask counts as one channel with stride 0, so add() walks both shapes alike;
            // e.g. a contiguous 480x640x3 uint8 array gives channels 3 and channel stride 1.
            const std::int64_t channels = mask.ndim() == 3 ? mask.shape(2) : 1;
            const std::int64_t channel_stride = mask.ndim() == 3 ? mask.strides(2) : 0;
            // Declared after `mask`, so the GIL is taken back before `mask` releases the buffer at
            // the end of the turn.
            vx::NoGil release;
            running.add(mask.data(), mask.shape(0), mask.shape(1), channels, mask.strides(0),
                        mask.strides(1), channel_stride);
        }
    } catch (const vx::h5::open_error& e) {
        // Open failures reach Python as OSError with the reader's message; other exceptions pass
        // through unchanged.
        PyErr_SetString(PyExc_OSError, e.what());
        throw py::error_already_set();
    }
    // The reader is stopped by now, also when the scan failed.
    const auto box = running.box(pad);
    return py::make_tuple(box[0], box[1], box[2], box[3]);
}

}  // namespace

void register_mask_bbox(py::module_& m) {
    m.def("compute_mask_bbox", &compute_mask_bbox, py::arg("h5_data"), py::arg("frame_w"),
          py::arg("frame_h"), py::arg("padding") = 16,
          "The union box (x1, y1, x2, y2) of every non-zero pixel of the face masks of a face "
          "data file, widened by padding and clamped to the frame.");
}

}  // namespace quillon
