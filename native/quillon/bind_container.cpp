#include "quillon/bindings.hpp"

namespace quillon {
void register_container(pybind11::module_&) {}  // placeholder until this part lands
}  // namespace quillon
