// Lets go of the GIL only for work big enough to pay for getting it back. With many
// threads busy in one process, a thread that releases the GIL may wait milliseconds
// for it while other threads take it in turn, so a copy of a few microseconds keeps it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace vx {

// About 25 microseconds of copying.
constexpr std::size_t kReleaseMinBytes = 256 * 1024;

class ReleaseForBytes {
public:
    explicit ReleaseForBytes(std::size_t bytes) {
        if (bytes >= kReleaseMinBytes) release_.emplace();
    }

private:
    std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace vx
