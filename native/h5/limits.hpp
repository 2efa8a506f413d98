// What reading one HDF5 face data file may cost, from the file's size and the number of
// elements it declares (itself bounded by the size). The HDF5 library is not safe on
// malformed files: some make it crash, spin forever or allocate gigabytes. The reader
// therefore runs in a process of its own under these limits (reader_process.hpp), and
// both ends refuse output a file of that size cannot hold.
#pragma once

#include <cstdint>

namespace vx {
namespace h5 {

// Deflate packs at most about 1032:1: no dataset of a file can honestly expand further.
constexpr double kMaxPackRatio = 1100.0;
constexpr std::uint64_t kSlackBytes = std::uint64_t(1) << 20;
// Bytes counted for each element of a variable-length dataset besides its payload:
// what one element takes in the dataset's own storage.
constexpr std::uint64_t kElementBytes = 16;

// Bytes that one dataset of a file of `file_size` bytes may come to when read.
inline std::uint64_t dataset_budget(std::uint64_t file_size) {
    const double bytes = double(file_size) * kMaxPackRatio + double(kSlackBytes);
    return bytes >= 9.0e18 ? std::uint64_t(9e18) : std::uint64_t(bytes);
}

// Elements that one dataset of variable-length bytes in a file of `file_size` bytes can
// declare: each takes kElementBytes of the dataset's own storage.
inline std::uint64_t max_elements(std::uint64_t file_size) {
    return dataset_budget(file_size) / kElementBytes;
}

// Elements of variable-length bytes read in one CPU second on a slow machine, with room
// to spare (a current one reads several hundred thousand). Each is read on its own, at a
// cost of its own whatever its size: a long recording of mostly empty masks takes more
// time than its bytes suggest.
constexpr std::uint64_t kElementsPerCpuSecond = 10000;

// CPU seconds of the reader on a file of `file_size` bytes whose datasets of
// variable-length bytes declare `elements` elements in all (each dataset's count bounded
// by max_elements). HDF5 reads far faster than 8 MiB a second; the 2 seconds cover
// starting up on a slow machine.
inline std::uint64_t cpu_seconds(std::uint64_t file_size, std::uint64_t elements) {
    return 2 + (file_size >> 23) + elements / kElementsPerCpuSecond;
}

// Address space of the reader: the libraries and a few copies of the file.
inline std::uint64_t memory_bytes(std::uint64_t file_size) {
    const std::uint64_t cap = std::uint64_t(1) << 46;
    return file_size >= cap / 4 ? cap : (std::uint64_t(1) << 30) + 4 * file_size;
}

// How long the host waits for the reader's next output: its CPU time before it reads
// any element, plus room for a loaded machine. Elements come in a steady stream.
inline std::uint64_t idle_timeout_ms(std::uint64_t file_size) {
    return 1000 * (10 + 4 * cpu_seconds(file_size, 0));
}

}  // namespace h5
}  // namespace vx
