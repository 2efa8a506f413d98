#include "quillon/bindings.hpp"

namespace quillon {
void register_video_reader(pybind11::module_&) {}  // placeholder until this part lands
}  // namespace quillon
