// Lazy iterators written in C++ that behave as the host's generators do: the work of
// an item runs inside __next__, an error or the end finishes the iterator for good, a
// __next__ or close() from another thread while one runs (the GIL is released in
// waits and frame work) is refused, close() between items runs no further step, and a
// StopIteration escaping a step becomes a RuntimeError. A thread that the interpreter
// ends inside a step (abi::__forced_unwind) releases nothing on its way out.
#pragma once

#include <pybind11/pybind11.h>

#include "common/collected.hpp"
#include "common/log.hpp"
#include "common/on_failure.hpp"

#include <functional>
#include <optional>
#include <string>

namespace runtime {
namespace py = pybind11;

class LazyIterator {
public:
    virtual ~LazyIterator() = default;

    py::object next() {
        if (finished_) throw py::stop_iteration();
        if (running_) throw py::value_error("generator already executing");
        running_ = true;
        vx::LogOperation scope(operation_.c_str());
        // When the interpreter ends this thread inside a step, the iterator stays
        // "running" and is never used again.
        std::optional<py::object> item = vx::on_failure(
            [&] { return step(); },
            [&]() -> std::optional<py::object> {
                running_ = false;
                finish();
                try {
                    throw;
                } catch (py::error_already_set& e) {
                    // A StopIteration from a call inside would pass for the end of the stream.
                    if (!e.matches(PyExc_StopIteration)) throw;
                    py::raise_from(e, PyExc_RuntimeError, "generator raised StopIteration");
                    throw py::error_already_set();
                }
            });
        running_ = false;
        if (!item) {
            finish();
            throw py::stop_iteration();
        }
        return std::move(*item);
    }

    void close() {
        if (running_) throw py::value_error("generator already executing");
        finish();
    }

    // The collector's view: an iterator kept on its own runtime (rt.frames = rt.run())
    // makes a cycle that only the collector can break.
    int traverse(visitproc visit, void* arg) const {
        int result = 0;
        const_cast<LazyIterator*>(this)->each_ref([&](py::object& held) {
            if (result == 0 && held) result = visit(held.ptr(), arg);
        });
        return result;
    }
    void clear() { finish(); }

protected:
    // The next item, or nothing when the sequence has ended.
    virtual std::optional<py::object> step() = 0;
    // Calls `f` on every Python reference the steps hold: the collector's walk and the
    // release of a finished iterator both go through this one list.
    virtual void each_ref(const std::function<void(py::object&)>& f) = 0;
    // What else a finished iterator drops besides those references.
    virtual void release_rest() {}

private:
    // A finished iterator keeps nothing alive (and runs no further step).
    void finish() {
        if (finished_) return;
        finished_ = true;
        each_ref([](py::object& held) { held = py::object(); });
        release_rest();
    }

    bool running_ = false;
    bool finished_ = false;
    // Items are made as part of the operation that made the iterator (Velatrix.run).
    std::string operation_ = vx::current_operation() ? vx::current_operation() : "";
};

// Registers T (a LazyIterator) as a host iterator type named `name` in module m,
// tracked by the cyclic garbage collector.
template <class T>
void register_lazy_iterator(py::module_& m, const char* name) {
    py::class_<T>(m, name, py::module_local(), vx::collected<T, LazyIterator>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](T& it) { return it.next(); })
        .def("close", [](T& it) { it.close(); });
}

}  // namespace runtime
