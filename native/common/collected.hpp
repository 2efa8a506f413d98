// Types whose objects hold Python references take part in the cyclic garbage
// collection: an iterator or a coroutine kept on the very runtime it refers to makes a
// cycle that only the collector can break.
#pragma once

#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

// A type set-up for py::class_<T> that tracks T's objects through traverse (const) and
// clear, called as members of Base (a public base of T that declares them). An object
// whose C++ value is not built yet holds nothing.
template <class T, class Base = T>
py::custom_type_setup collected() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            const Base& value = py::cast<const T&>(py::handle(self));
            return value.traverse(visit, arg);
        };
        type->tp_clear = [](PyObject* self) {
            if (!py::detail::is_holder_constructed(self)) return 0;
            Base& value = py::cast<T&>(py::handle(self));
            value.clear();
            return 0;
        };
    });
}

}  // namespace vx
