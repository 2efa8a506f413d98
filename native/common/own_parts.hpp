// What a fast path stands in for: the package's own functions, held with strong
// references from the module's import on (so that a replacement can never pass for an
// original at a reused address), and the one test that a part is still the package's
// own. Every gate of a fast path asks its parts through this.
#pragma once

#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

class OwnFunction {
public:
    OwnFunction() = default;
    // `function`, or the function behind a method of a class; held for the process's life.
    explicit OwnFunction(py::handle function);

    explicit operator bool() const { return function_ != nullptr; }
    // Whether `candidate` is this very function (a module global, a class attribute).
    bool is(py::handle candidate) const { return function_ && candidate.ptr() == function_; }
    // Whether obj.name is this function bound to obj: neither the instance nor a
    // subclass nor the class has replaced the method.
    bool bound_to(py::handle obj, const char* name) const;
    // The same test on `method`, obj.name got already (for a caller that then calls it).
    bool is_bound(py::handle method, py::handle obj) const {
        return function_ && PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == function_ &&
               PyMethod_GET_SELF(method.ptr()) == obj.ptr();
    }

private:
    PyObject* function_ = nullptr;
};

}  // namespace vx
