// Small helpers of quillon's binding files for building bytes results without a copy.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quillon {
namespace py = pybind11;

// A large fresh buffer is asked for huge pages before its first write: faulting in
// 4 KiB pages one by one otherwise costs more than the copy or XOR that fills it.
inline void advise_huge_pages(void* data, std::size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (n < 2 * kHuge) return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + n) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)n;
#endif
}

inline py::bytes new_bytes(std::size_t n) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw py::error_already_set();
    advise_huge_pages(PyBytes_AS_STRING(b), n);
    return py::reinterpret_steal<py::bytes>(b);
}

// Only for a bytes object this code has just made and nobody else holds yet.
inline std::uint8_t* writable(py::bytes& b) {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
}

inline const std::uint8_t* data_of(const py::bytes& b) {
    return reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
}

inline std::size_t size_of(const py::bytes& b) { return static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())); }

// Cuts a fresh bytes object down to its first n bytes (a read that came up short).
inline py::bytes shrink(py::bytes b, std::size_t n) {
    if (n == size_of(b)) return b;
    PyObject* p = b.release().ptr();
    if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(p);
}

}  // namespace quillon
