// Model loading: set_model and load_data.
#include "runtime/bindings.hpp"

namespace runtime {

void define_model_loading(py::handle) {}

}  // namespace runtime
