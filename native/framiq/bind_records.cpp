// The face data records (BoundingBox, VideoInferenceData), their reader
// load_video_inference_data, and LipFormat with its layout detection.
#include "common/args.hpp"
#include "framiq/bindings.hpp"
#include "framiq/face_data.hpp"
#include "framiq/layout.hpp"

namespace framiq {

using namespace pybind11::literals;

namespace {

// A record class of the host: positional or keyword construction in field order,
// equality by fields, mutable and unhashable, as dataclasses make them.
py::object make_record(py::module_& m, const char* name, const char* doc,
                       std::initializer_list<std::pair<const char*, py::handle>> fields) {
    py::list spec;
    for (const auto& [field, type] : fields) spec.append(py::make_tuple(field, type));
    py::dict ns;
    ns["__doc__"] = doc;
    py::object cls =
        py::module_::import("dataclasses").attr("make_dataclass")(name, spec, "namespace"_a = ns);
    cls.attr("__module__") = m.attr("__name__");
    return cls;
}

py::object number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::signed_int:
            return py::int_(n.i);
        case Number::Kind::unsigned_int:
            return py::int_(n.u);
        case Number::Kind::real:
            break;
    }
    return py::float_(n.f);
}

FaceDataFile open_face_data(py::handle source) {
    if (is_bytes_buffer(source)) {
        // The whole stream, whatever its position, as an in-memory file image.
        py::bytes image = source.attr("getvalue")();
        return FaceDataFile::open_image(vx::view(image));
    }
    py::object path = py::module_::import("os").attr("fspath")(source);
    if (PyUnicode_Check(path.ptr())) {
        path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!path) throw py::error_already_set();
    }
    std::string name(vx::view(py::reinterpret_borrow<py::bytes>(path)));
    if (name.find('\0') != std::string::npos) vx::raise_value_error("embedded null byte");
    return FaceDataFile::open_path(name);
}

py::object load_video_inference_data(py::object h5_path) {
    py::object box_type = global("BoundingBox");
    py::object frame_wh, boxes, masks;
    {
        FaceDataFile file = open_face_data(h5_path);  // closed on every exit of this scope

        std::vector<Number> wh = file.frame_wh();
        if (wh.size() < 2) {
            throw py::index_error("index " + std::to_string(wh.size()) +
                                  " is out of bounds for axis 0 with size " +
                                  std::to_string(wh.size()));
        }
        py::object width = py::reinterpret_steal<py::object>(PyNumber_Long(number(wh[0]).ptr()));
        if (!width) throw py::error_already_set();
        py::object height = py::reinterpret_steal<py::object>(PyNumber_Long(number(wh[1]).ptr()));
        if (!height) throw py::error_already_set();
        frame_wh = py::make_tuple(width, height);

        Matrix coords = file.face_coords();
        py::list box_list;
        std::size_t rows = coords.dims.empty() ? 0 : coords.dims[0];
        std::size_t columns = rows == 0 ? 0 : coords.values.size() / rows;
        if (coords.dims.size() != 2 && rows > 0)
            throw py::type_error("face_coords must be two-dimensional");
        for (std::size_t r = 0; r < rows; ++r) {
            py::tuple row(columns);
            for (std::size_t c = 0; c < columns; ++c)
                row[c] = number(coords.values[r * columns + c]);
            box_list.append(box_type(*row));  // a row of other than 4 values: TypeError
        }
        boxes = std::move(box_list);

        py::list mask_list;
        for (const std::string& mask : file.face_masks()) mask_list.append(py::bytes(mask));
        masks = std::move(mask_list);
    }
    return global("VideoInferenceData")("face_coords"_a = boxes, "face_masks"_a = masks,
                                        "frame_wh"_a = frame_wh);
}

py::object detect(py::object avatar_data_path) {
    if (!PyUnicode_CheckExact(avatar_data_path.ptr()))
        vx::type_error("detect", "avatar_data_path", "str", avatar_data_path);
    // Lone surrogates pass through: the tests look for ASCII words only.
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(avatar_data_path.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    py::object formats = global("LipFormat");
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
    py::str message = py::str("Unknown avatar data format: ") + avatar_data_path;
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

void register_records(py::module_& m) {
    py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    m.attr("BoundingBox") = make_record(
        m, "BoundingBox",
        "Face box of one recorded frame: half-open pixel box (x1, y1) to (x2, y2).",
        {{"x1", int_type}, {"y1", int_type}, {"x2", int_type}, {"y2", int_type}});
    m.attr("VideoInferenceData") = make_record(
        m, "VideoInferenceData",
        "Face data of one video: a box and a JPEG mask per recorded frame, and the frame "
        "size (width, height) they refer to.",
        {{"face_coords", py::handle(reinterpret_cast<PyObject*>(&PyList_Type))},
         {"face_masks", py::handle(reinterpret_cast<PyObject*>(&PyList_Type))},
         {"frame_wh", py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))}});

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "LipFormat";
    ns["__doc__"] = "Layouts of a lip-frame sequence: how (frame, cluster) maps to a flat index.";
    ns["TIME_FIRST"] = "time-first";
    ns["FEATURE_FIRST"] = "feature-first";
    ns["NONE"] = "none";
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
