#include "runtime/bindings.hpp"

namespace runtime {

void define_frames(py::handle) {}

}  // namespace runtime
