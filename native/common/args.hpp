// Binding helpers shared by every extension module: the boundary's argument rules,
// the host's own error kinds, and locking without holding the GIL.
//
// Argument rules (these differ from pybind11's casters on purpose):
//  - text and byte-string parameters take exactly str / bytes (no subclass, no None
//    unless optional);
//  - integer parameters take any number and convert it through int() (a float is cut
//    toward zero); text and other objects are refused;
//  - truth values are read through Python truthiness;
//  - a refusal is TypeError "<where>() argument '<name>' must be <expected>, not <type>",
//    raised before any work; a subclass of the built-in type asked for adds
//    " (subclasses of built-in types are rejected)".
#pragma once

#include "common/nogil.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vx {
namespace py = pybind11;

// `exact`: the built-in type the parameter takes exactly; an instance of a subclass of it
// gets the note that subclasses are rejected.
[[noreturn]] void type_error(const char* where, const char* name, const char* expected,
                             py::handle given, PyTypeObject* exact = nullptr);

// Exact str, as UTF-8 (a lone surrogate raises the interpreter's UnicodeEncodeError).
std::string arg_str(py::handle obj, const char* where, const char* name);
// Exact str, kept as the interpreter's object (no conversion to UTF-8).
py::str arg_pystr(py::handle obj, const char* where, const char* name);
// Exact str or None.
std::optional<std::string> arg_opt_str(py::handle obj, const char* where, const char* name);
// Exact str naming a file: a NUL raises ValueError("embedded null byte"), as open() does.
std::string arg_path(py::handle obj, const char* where, const char* name);
// Exact bytes; the returned object keeps the buffer alive (see view()).
py::bytes arg_bytes(py::handle obj, const char* where, const char* name);
// Any number, through int(), as the interpreter's integer of any size (an exact int
// passes unchanged).
py::int_ arg_pyint(py::handle obj, const char* where, const char* name);
// The same, where the value must fit in 64 bits (OverflowError otherwise).
std::int64_t arg_int(py::handle obj, const char* where, const char* name);
// A time-out in seconds: any real number (TypeError otherwise); NaN or a negative value
// raise ValueError, since a wait would spin or fail on them. An infinity passes: it
// means no limit, as does anything above threading.TIMEOUT_MAX.
double arg_seconds(py::handle obj, const char* where, const char* name);
// Python truthiness.
bool arg_truth(py::handle obj);
py::dict arg_dict(py::handle obj, const char* where, const char* name);
py::list arg_list(py::handle obj, const char* where, const char* name);
// Is obj an io.BytesIO (subclasses included)? The in-memory form of a face-data source.
bool is_bytes_buffer(py::handle obj);

// The bytes of a bytes object, valid while the object lives.
std::string_view view(const py::bytes& b);

// The host's own error kinds.
[[noreturn]] void raise_os_error(int err, const std::string& filename);
[[noreturn]] void raise_key_error(py::handle key);  // key kept whole, even a tuple
[[noreturn]] void raise_struct_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);

// Maps vx::os_error and vx::key_error thrown by a pure core to OSError / KeyError.
void install_translators();

// Takes a mutex without holding the GIL while waiting: another thread may hold the
// mutex and need the GIL before it can release it.
template <class Mutex>
std::unique_lock<Mutex> lock_nogil(Mutex& m) {
    std::unique_lock<Mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        NoGil release;
        lock.lock();
    }
    return lock;
}

}  // namespace vx
