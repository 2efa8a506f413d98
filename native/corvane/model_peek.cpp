// Which runtime serves a model file: a look at its container's manifest, and the
// refusal of a Lumora model that cannot be served here.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "corvane/bindings.hpp"

namespace corvane {

namespace {

// Where the native kit for Lumora models is published.
constexpr const char* kLumoraKit = "Lumora Native Kit";
constexpr const char* kLumoraKitAddress = "https://example.com/lumora-native-kit";

// Reading the header, the entry table and the manifest only, bounded by the file's
// size, is what ImxContainer does; any failure leaves the model to the in-process runtime.
py::object peek(py::object model_path) {
    vx::arg_pystr(model_path, "_peek_model_type", "model_path");
    py::object container_type, is_imx_file;
    try {
        py::module_ quillon = py::module_::import("velatrix.engine.quillon");
        container_type = quillon.attr("ImxContainer");
        is_imx_file = quillon.attr("is_imx_file");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
    if (!vx::arg_truth(py::module_::import("os.path").attr("isfile")(model_path))) return py::none();
    if (!vx::arg_truth(is_imx_file(model_path))) return py::none();
    py::object container;
    try {
        container = container_type(model_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    // The stored manifest, whatever its JSON kind: an empty one (an empty array, 0, false,
    // "") states no type, and a non-empty one that is not an object fails the lookup with
    // the host's AttributeError, which reaches the caller. The container's `metadata`
    // would refuse every such kind alike.
    py::object metadata = container.attr("_metadata");
    if (!vx::arg_truth(metadata)) return py::none();
    py::object value = metadata.attr("get")("model_type");
    if (PyUnicode_Check(value.ptr())) return value;
    return py::none();
}

void reject_if_lumora(py::object model_path) {
    vx::arg_pystr(model_path, "_reject_if_lumora_model", "model_path");
    py::object type = peek_model_type(model_path);
    if (is_lumora(type)) refuse_lumora_model(model_path);
}

}  // namespace

bool is_lumora(py::handle model_type) {
    return PyUnicode_Check(model_type.ptr()) &&
           PyUnicode_CompareWithASCIIString(model_type.ptr(), "lumora") == 0;
}

py::object peek_model_type(py::handle model_path) {
    return peek(py::reinterpret_borrow<py::object>(model_path));
}

void refuse_lumora_model(py::handle model_path) {
    py::str message = concat(
        "Model at ", repr_of(model_path),
        " is an Lumora (.imx with model_type='lumora') model. The in-process Python runtime "
        "serves Savira models only. Lumora models run on macOS with Apple Silicon (M3 or later) "
        "via ", kLumoraKit, ": ", kLumoraKitAddress);
    vx::coro::raise(global("LumoraModelNotSupported")(message));
}

void register_model_peek(py::module_& m) {
    m.def("_peek_model_type", &peek, py::arg("model_path"),
          "The model type stamped in the manifest of the container at model_path, or None.");
    m.def("_reject_if_lumora_model", &reject_if_lumora, py::arg("model_path"),
          "Raises LumoraModelNotSupported when model_path is a Lumora container.");
}

}  // namespace corvane
