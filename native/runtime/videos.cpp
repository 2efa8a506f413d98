// Releasing the videos registered with a runtime's generator.
#include "runtime/bindings.hpp"

namespace runtime {

void release_videos(py::handle self) {
    py::object generator = attr_or_none(self, "generator");
    if (arg_truth(generator)) release_generator_videos(generator);
}

}  // namespace runtime
