#include "runtime/bindings.hpp"

namespace runtime {

void define_control(py::handle) {}

}  // namespace runtime
