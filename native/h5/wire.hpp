// What the HDF5 reader process hands the host: one argument per object to read, and on
// its standard output a sequence of records, each a tag byte, a 64-bit payload length
// and the payload. Both ends come from one build on one machine: native byte order.
//
//   request "N<name>": numbers of root attribute <name>  -> numbers record
//   request "M<name>": 2-D integer dataset <name>         -> matrix record
//   request "S<name>": 1-D variable-length bytes <name>  -> strings record, then one
//                                                            element record per element
// The reader stops at its first failure, with an error record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {
namespace h5 {
namespace wire {

enum class Tag : std::uint8_t {
    numbers = 'N',  // u8 Form, then int64, uint64 or double values
    matrix = 'M',   // u64 rows, u64 cols, u8 Form (signed or unsigned), then rows * cols values
    strings = 'S',  // u64 element count
    element = 'E',  // the element's bytes
    error = 'X',    // u8 Fault, then the text
};

// How the 8-byte values of a record are to be read.
enum class Form : std::uint8_t {
    reals = 'F',              // double
    integers = 'I',           // int64
    unsigned_integers = 'U',  // uint64
};

enum class Fault : std::uint8_t {
    runtime = 'R',  // the library failed to read, or an object of another shape or type
    key = 'K',      // a missing attribute or dataset
    open = 'O',     // a file HDF5 refuses
};

constexpr std::size_t kHeaderBytes = 9;
constexpr std::size_t kMaxErrorBytes = 1 << 16;

}  // namespace wire
}  // namespace h5
}  // namespace vx
