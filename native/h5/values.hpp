// Values read from an HDF5 file, and the error of a file HDF5 refuses. Plain C++, shared
// by the reader process and the host side that receives its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vx {
namespace h5 {

// A file that exists but is not one HDF5 can open (bad signature, truncated image).
class open_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The numbers of an attribute: integers as integers, floating point as doubles.
// Integers of an unsigned type are held as the bits of their uint64 values.
struct Numbers {
    bool integral = true;
    bool is_unsigned = false;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::size_t size() const { return integral ? ints.size() : reals.size(); }
};

struct IntMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    bool is_unsigned = false;          // values hold the bits of uint64 values
    std::vector<std::int64_t> values;  // row-major
};

}  // namespace h5
}  // namespace vx
