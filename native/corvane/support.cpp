/*
 * Small helpers shared by corvane's bindings: telling ordinary exceptions apart, turning the
 * exception being handled into a Python exception object, reading optional seconds, and a
 * coroutine that runs one step first and another after.
 */
#include "common/args.hpp"
#include "common/host_calls.hpp"
#include "corvane/bindings.hpp"

#include <memory>

namespace corvane {


bool is_ordinary(py::handle error) { return vx::is_instance(error, PyExc_Exception); }

// Only valid inside a catch block, since the bare throw rethrows the exception in flight; a
// non-Python exception is first set as the pending Python error and then fetched back as an
// object.
py::object current_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    py::error_already_set fetched;
    return fetched.value();
}

py::object arg_opt_seconds(py::handle obj, const char* where, const char* name) {
    if (obj.is_none()) return py::none();
    return py::float_(vx::arg_seconds(obj, where, name));
}

py::object two_steps(std::string qualname, vx::coro::Refs refs,
                     std::function<vx::coro::Outcome(vx::coro::Refs&)> begin,
                     std::function<vx::coro::Outcome(const vx::coro::Resume&, vx::coro::Refs&)> end) {
    // Shared so that the flag lives as long as any copy of the callable; the first resume runs
    // begin and flips it, and every later resume goes to end.
    auto begun = std::make_shared<bool>(false);
    return vx::coro::coroutine(
        [begun, begin = std::move(begin), end = std::move(end)](const vx::coro::Resume& r,
                                                                 vx::coro::Refs& refs) {
            if (*begun) return end(r, refs);
            *begun = true;
            return begin(refs);
        },
        std::move(qualname), std::move(refs));
}

}  // namespace corvane
