// The face data records (BoundingBox, VideoInferenceData), their reader
// load_video_inference_data, and LipFormat with its layout detection.
#include "common/args.hpp"
#include "framiq/bindings.hpp"
#include "framiq/layout.hpp"
#include "framiq/store_state.hpp"
#include "h5/reader_process.hpp"
#include "common/nogil.hpp"

namespace framiq {

using namespace pybind11::literals;

namespace {

// A record class of the host: positional or keyword construction in field order,
// equality by fields, mutable and unhashable, as dataclasses make them.
py::object make_record(py::module_& m, const char* name, const char* doc,
                       std::initializer_list<std::pair<const char*, py::handle>> fields) {
    // Each field becomes a (name, type) tuple, the spec form make_dataclass takes; the order of
    // `fields` is the constructor's positional order.
    py::list spec;
    for (const auto& [field, type] : fields) spec.append(py::make_tuple(field, type));
    py::dict ns;
    ns["__doc__"] = doc;
    py::object cls =
        py::module_::import("dataclasses").attr("make_dataclass")(name, spec, "namespace"_a = ns);
    // Sets the class's module to this module's name, so the record reports the same home as the
    // module's other names.
    cls.attr("__module__") = m.attr("__name__");
    return cls;
}

using Request = vx::h5::ReaderProcess::Request;

// The face data's reader, started on the file or on the stream's whole content.
vx::h5::ReaderProcess open_face_data(py::handle source) {
    // The reader answers these in this order, which load_video_inference_data keeps: numbers(),
    // then matrix(), then strings() followed by one element() per mask.
    const std::vector<Request> requests{Request::numbers("frame_wh"),
                                        Request::matrix("face_coords"),
                                        Request::strings("face_masks")};
    if (is_bytes_buffer(source)) {
        // The whole stream, whatever its position, as an in-memory file image.
        py::bytes image = source.attr("getvalue")();
        // The view points into `image`, which outlives the open below, so the bytes stay valid
        // while the GIL is released.
        std::string_view bytes = vx::view(image);
        vx::NoGil release;
        return vx::h5::ReaderProcess::open_image(bytes.data(), bytes.size(), requests);
    }
    // os.fspath takes str, bytes or a path-like object and raises TypeError for anything else.
    py::object path = py::module_::import("os").attr("fspath")(source);
    if (PyUnicode_Check(path.ptr())) {
        // Text is encoded as os.fsencode does, so the name below is always bytes.
        path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!path) throw py::error_already_set();
    }
    std::string name(vx::view(py::reinterpret_borrow<py::bytes>(path)));
    // A null byte would cut the name short at open, so it is refused with the host's own message.
    if (name.find('\0') != std::string::npos) vx::raise_value_error("embedded null byte");
    vx::NoGil release;
    return vx::h5::ReaderProcess::open(name, requests);
}

// A stored integer as the same Python int, whatever the signedness of its type.
py::int_ integer(std::int64_t bits, bool is_unsigned) {
    // Unsigned data keeps its bit pattern: bits -1 of a uint64 column give 18446744073709551615,
    // not -1.
    return is_unsigned ? py::int_(static_cast<std::uint64_t>(bits)) : py::int_(bits);
}

// Element i of frame_wh through int(), as the layout reads it.
py::object dimension(const vx::h5::Numbers& wh, std::size_t i) {
    if (wh.integral) return integer(wh.ints[i], wh.is_unsigned);
    // A float goes through int(), which truncates toward zero: 1920.9 gives 1920.
    py::object value = py::reinterpret_steal<py::object>(PyNumber_Long(py::float_(wh.reals[i]).ptr()));
    if (!value) throw py::error_already_set();  // NaN or infinity
    return value;
}

py::object load_video_inference_data(py::object h5_path) {
    // Looked up before the file is opened, so a missing BoundingBox fails without starting a
    // reader.
    py::object box_type = global("BoundingBox");
    py::object frame_wh, boxes, masks;
    try {
        // The reader is stopped when this scope ends, also by an exception, and the
        // record is built only after that.
        vx::h5::ReaderProcess reader = open_face_data(h5_path);

        vx::h5::Numbers wh;
        {
            vx::NoGil release;
            wh = reader.numbers();
        }
        // The host's IndexError wording for reading element wh.size(): a size of 1 gives "index 1
        // is out of bounds for axis 0 with size 1".
        if (wh.size() < 2) {
            throw py::index_error("index " + std::to_string(wh.size()) +
                                  " is out of bounds for axis 0 with size " +
                                  std::to_string(wh.size()));
        }
        // Only the first two values are used; any further ones are ignored.
        frame_wh = py::make_tuple(dimension(wh, 0), dimension(wh, 1));

        vx::h5::IntMatrix coords;
        {
            vx::NoGil release;
            coords = reader.matrix();
        }
        py::list box_list;
        for (std::size_t r = 0; r < coords.rows; ++r) {
            py::tuple row(coords.cols);
            // Values are stored row-major: with 4 columns, row 2 column 1 is values[9].
            for (std::size_t c = 0; c < coords.cols; ++c)
                row[c] = integer(coords.values[r * coords.cols + c], coords.is_unsigned);
            box_list.append(box_type(*row));  // a row of other than 4 values: TypeError
        }
        boxes = std::move(box_list);

        std::size_t count;
        {
            vx::NoGil release;
            // strings() gives only the count; each mask is then fetched by one element() call, in
            // order.
            count = reader.strings();
        }
        py::list mask_list;
        std::string mask;
        for (std::size_t i = 0; i < count; ++i) {
            {
                vx::NoGil release;
                mask = reader.element();
            }
            // Each mask is kept as raw bytes, in stored order.
            mask_list.append(py::bytes(mask));
        }
        masks = std::move(mask_list);
    } catch (const vx::h5::open_error& e) {
        PyErr_SetString(PyExc_OSError, e.what());
        throw py::error_already_set();
    }
    // Fields are passed by keyword, so the record's field order does not matter here.
    return global("VideoInferenceData")(py::arg(record::kFaceCoords) = boxes,
                                        py::arg(record::kFaceMasks) = masks,
                                        py::arg(record::kFrameWh) = frame_wh);
}

py::object detect(py::object avatar_data_path) {
    vx::arg_pystr(avatar_data_path, "detect", "avatar_data_path");
    // Lone surrogates pass through: the tests look for ASCII words only.
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(avatar_data_path.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    py::object formats = global("LipFormat");
    // detect_layout sees the path as UTF-8 bytes; unknown falls out of the switch to the
    // RuntimeError below.
    switch (detect_layout(vx::view(py::reinterpret_borrow<py::bytes>(encoded)))) {
        case LipLayout::none:
            return formats.attr("NONE");
        case LipLayout::feature_first:
            return formats.attr("FEATURE_FIRST");
        case LipLayout::time_first:
            return formats.attr("TIME_FIRST");
        case LipLayout::unknown:
            break;
    }
    // The message carries the path as given, surrogates included.
    py::str message = py::str("Unknown avatar data format: ") + avatar_data_path;
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

void register_records(py::module_& m) {
    py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    // Both records are dataclasses whose annotations name the host's types; make_dataclass does
    // not check them at construction.
    m.attr("BoundingBox") = make_record(
        m, "BoundingBox",
        "Face box of one recorded frame: half-open pixel box (x1, y1) to (x2, y2).",
        {{"x1", int_type}, {"y1", int_type}, {"x2", int_type}, {"y2", int_type}});
    m.attr("VideoInferenceData") = make_record(
        m, "VideoInferenceData",
        "Face data of one video: a box and a JPEG mask per recorded frame, and the frame "
        "size (width, height) they refer to.",
        {{record::kFaceCoords, py::handle(reinterpret_cast<PyObject*>(&PyList_Type))},
         {record::kFaceMasks, py::handle(reinterpret_cast<PyObject*>(&PyList_Type))},
         {record::kFrameWh, py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))}});

    // LipFormat is a plain class built by type(name, bases, ns): its members are plain strings,
    // not enum members.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "LipFormat";
    ns["__doc__"] = "Layouts of a lip-frame sequence: how (frame, cluster) maps to a flat index.";
    ns["TIME_FIRST"] = "time-first";
    ns["FEATURE_FIRST"] = "feature-first";
    ns["NONE"] = "none";
    // staticmethod makes detect callable from the class or an instance with the path as its only
    // argument.
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    ns["detect"] = staticmethod(py::cpp_function(&detect, py::name("detect"),
                                                 py::arg("avatar_data_path")));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    m.attr("LipFormat") = type("LipFormat", py::make_tuple(object_type), ns);

    m.def("load_video_inference_data", &load_video_inference_data, py::arg("h5_path"),
          "Reads one video's HDF5 face data from a path or an io.BytesIO.");
}

}  // namespace framiq
