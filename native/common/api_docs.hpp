// The documentation of a module's public names: one line each, with a typed signature.
//
// Applied once the module's bindings exist, so binding files keep their def lines as
// they are. A function's docstring becomes
//     name(self, path)\n--\n\nname(self, path: str) -> bytes\n\nOne line.
// The first part is the interpreter's text signature (inspect.signature reads it;
// it takes no annotations), the rest is what __doc__ shows: the typed signature, which
// the stub generator reads, and the line itself.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace vx {
namespace py = pybind11;

struct ApiDoc {
    const char* name;       // "function", "Class", "Class.method" or "Class.property"
    const char* signature;  // "(self, path: str) -> bytes"; for a property "(self) -> int"; "" for a class
    const char* summary;    // one line
};

// Sets the module's docstring and the docstring of every listed name. A listed name
// that the module no longer has is skipped (the stub check shows the change).
void document(py::module_& m, const char* module_doc, std::initializer_list<ApiDoc> docs);

// A typed signature without its annotations and return type, as a text signature
// must be: "(self, path: str = '') -> bytes" gives "(self, path='')".
std::string untyped_signature(const std::string& typed);

}  // namespace vx
