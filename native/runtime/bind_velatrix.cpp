// Velatrix: a plain host class whose operations come from one file per concern, added
// in the class's declaration order (hosts and tools list them as they are defined).
#include "runtime/bindings.hpp"

namespace runtime {

void register_velatrix(py::module_& m) {
    py::dict ns;
    ns["__doc__"] =
        "Synchronous avatar runtime: loads an .imx model, takes speech audio and control "
        "messages, and streams video frames whose mouth follows the speech.";
    py::object cls = make_class(m, "Velatrix", py::tuple(), ns);
    define_construction(cls);
    define_model_loading(cls);
    define_control(cls);
    define_loop(cls);
    define_frames(cls);
    define_warmup(cls);
    define_teardown(cls);
    define_lifecycle(cls);
    m.attr("Velatrix") = cls;
}

}  // namespace runtime
