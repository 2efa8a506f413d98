#include "runtime/bindings.hpp"

namespace runtime {

void define_loop(py::handle) {}

}  // namespace runtime
