// The store's blend natively: get_blended_frame's order (blend_steps.hpp) with two
// native stretches (composite.hpp) for the pixel work, taken where the gate
// (blend_gate.hpp) lets it. Its steps and errors come in the order of the steps by name.
#pragma once

#include "framiq/blend_gate.hpp"
#include "framiq/blend_steps.hpp"

#include <cstdint>

namespace framiq {

// The blended frame, made natively and scaled to `output` when given; nothing, before
// any step has run, where the store or its parts would not take the native way.
py::object blend_natively(py::handle self, const BlendArgs& args, const Output* output);

// For the generator, in one gate: the blended frame, natively where the store's parts
// allow it, scaled to `width` (0: none) when `resize` is the package's own, else at the
// recorded size (the generator scales what it gets); by name where the gate refuses.
// Nothing when get_blended_frame is replaced: the generator then calls it by name.
py::object blend_for_output(py::handle self, const BlendArgs& args, std::int64_t width, py::handle resize);

// Why the last blend that this thread began went by name (after the gate, or part way
// when a value came that the pixel work does not take); null when it was made natively.
const char* last_blend_fallback();

}  // namespace framiq
