// NumPy arguments of the _dsp bindings: C-contiguous arrays of one element type,
// converted when they are not.
#pragma once

#include <pybind11/numpy.h>

namespace dsp {

template <typename T>
using Array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// `obj` as such an array; the conversion's own error when it cannot be.
template <typename T>
Array<T> array_of(pybind11::handle obj) {
    Array<T> a = Array<T>::ensure(obj);
    if (!a) throw pybind11::error_already_set();
    return a;
}

}  // namespace dsp
