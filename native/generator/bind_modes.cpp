// _parse_compression_type and _parse_loading_mode: mode names to the engine's members.
#include "generator/bindings.hpp"


namespace generator {
namespace {

py::object parse_compression_type(py::object value) {
    py::object kind = global("CompressionType");
    if (vx::is_instance(value, kind)) return value;
    if (!PyUnicode_Check(value.ptr())) return value;  // the frame store checks the rest
    // The text itself, not str(value): a subclass's __str__ plays no part.
    for (const char* member : {"NONE", "JPEG", "LZ4", "TEMP_FILE"}) {
        if (PyUnicode_CompareWithASCIIString(value.ptr(), member) == 0) return kind.attr(member);
    }
    raise(PyExc_ValueError, concat("Invalid compression type: ", value));
}

py::object parse_loading_mode(py::object value) {
    py::object kind = global("LoadingMode");
    if (vx::is_instance(value, kind)) return value;
    py::dict table;
    for (const char* member : {"SYNC", "ASYNC", "ON_DEMAND"}) table[member] = kind.attr(member);
    // The host's mapping lookup: KeyError carrying the value, TypeError when unhashable.
    PyObject* found = PyObject_GetItem(table.ptr(), value.ptr());
    if (!found) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

}  // namespace

void register_modes(py::module_& m) {
    m.def("_parse_compression_type", &parse_compression_type, py::arg("compression_type"),
          "A CompressionType member, or the member of that exact name.");
    m.def("_parse_loading_mode", &parse_loading_mode, py::arg("loading_mode"),
          "A LoadingMode member, or the member of that exact name.");
}

}  // namespace generator
