#include "common/api_docs.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vx {
namespace {

// The parameters of "(a: X[int, str] = (1, 2), *, b)" split at the commas of the
// top level, and the index just past the closing parenthesis.
std::vector<std::string> split_parameters(const std::string& sig, size_t& end) {
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    char quote = 0;
    size_t i = sig.find('(');
    if (i == std::string::npos) throw std::invalid_argument("signature without parameters: " + sig);
    for (++i; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            current += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')') {
            end = i + 1;
            if (current.find_first_not_of(' ') != std::string::npos) parts.push_back(current);
            return parts;
        } else if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    throw std::invalid_argument("unbalanced signature: " + sig);
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Index of the first `c` outside brackets and quotes, or npos.
size_t top_level(const std::string& s, char c) {
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char x = s[i];
        if (quote) {
            if (x == quote) quote = 0;
        } else if (x == '\'' || x == '"') {
            quote = x;
        } else if (x == '(' || x == '[' || x == '{') {
            ++depth;
        } else if (x == ')' || x == ']' || x == '}') {
            --depth;
        } else if (x == c && depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// A docstring the interpreter owns through pybind11's record, which frees it with free().
void set_function_doc(PyObject* fn, const std::string& doc) {
    auto* cfunction = reinterpret_cast<PyCFunctionObject*>(fn);
    char* copy = strdup(doc.c_str());
    if (!copy) throw std::bad_alloc();
    char* old = const_cast<char*>(cfunction->m_ml->ml_doc);
    cfunction->m_ml->ml_doc = copy;
    std::free(old);
}

// The C function behind a method, class method, static method or property getter.
PyObject* native_function(py::handle obj) {
    PyObject* fn = obj.ptr();
    for (int unwrapped = 0; unwrapped < 3 && fn; ++unwrapped) {
        if (PyCFunction_Check(fn)) return fn;
        if (PyInstanceMethod_Check(fn)) {
            fn = PyInstanceMethod_GET_FUNCTION(fn);
            continue;
        }
        py::handle h(fn);
        const char* inner = py::hasattr(h, "__func__") ? "__func__" : py::hasattr(h, "func") ? "func" : nullptr;
        if (!inner) return nullptr;
        fn = h.attr(inner).ptr();  // borrowed: the wrapper keeps it alive
    }
    return fn && PyCFunction_Check(fn) ? fn : nullptr;
}

// The parameter names of a typed signature, without '*' and '/' markers.
std::vector<std::string> parameter_names(const std::string& sig) {
    size_t end = 0;
    std::vector<std::string> names;
    for (const std::string& part : split_parameters(sig, end)) {
        std::string p = trimmed(part);
        std::string name = trimmed(p.substr(0, std::min(top_level(p, ':'), top_level(p, '='))));
        name.erase(0, name.find_first_not_of('*'));
        if (!name.empty() && name != "/") names.push_back(name);
    }
    return names;
}

// Whether the documented parameters are the binding's own: every named parameter in
// order (a binding that takes *args may be documented with what it passes them to).
// Otherwise the binding changed after its documentation was written, and pybind11's
// own docstring stays, which the documentation test reports.
bool matches_binding(PyObject* fn, const std::string& sig) {
    const py::detail::function_record* rec =
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn));
    if (!rec || rec->next) return true;  // an overload set: documented by its public form
    std::vector<std::string> documented = parameter_names(sig);
    if (rec->args.empty()) {  // parameters without names: only their number is known
        size_t count = rec->nargs - rec->has_args - rec->has_kwargs;
        return rec->has_args ? documented.size() >= count : documented.size() == count;
    }
    std::vector<std::string> bound;
    for (const auto& arg : rec->args) {
        std::string name = arg.name ? arg.name : "";
        if ((rec->has_args && name == "args") || (rec->has_kwargs && name == "kwargs")) continue;
        bound.push_back(name);
    }
    if (documented.size() < bound.size() || (!rec->has_args && documented.size() != bound.size())) return false;
    for (size_t i = 0; i < bound.size(); ++i) {
        // pybind11 names the first parameter of a method itself.
        if (documented[i] != bound[i] && !(i == 0 && rec->is_method)) return false;
    }
    return true;
}

void document_one(py::handle owner, const std::string& attr, const ApiDoc& doc) {
    py::object target;
    if (PyType_Check(owner.ptr())) {
        py::dict members = owner.attr("__dict__");
        if (!members.contains(attr.c_str())) return;
        target = members[attr.c_str()];
    } else {
        if (!py::hasattr(owner, attr.c_str())) return;
        target = owner.attr(attr.c_str());
    }
    if (!*doc.signature) {  // a class
        target.attr("__doc__") = doc.summary;
        return;
    }
    bool is_property = PyObject_IsInstance(target.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type)) == 1;
    PyObject* fn = native_function(is_property ? target.attr("fget") : target);
    if (is_property || py::hasattr(target, "attrname")) target.attr("__doc__") = doc.summary;  // property, cached_property
    if (!fn || !matches_binding(fn, doc.signature)) return;
    auto* cfunction = reinterpret_cast<PyCFunctionObject*>(fn);
    const std::string ml_name = cfunction->m_ml->ml_name ? cfunction->m_ml->ml_name : "";
    std::string typed = attr + doc.signature + "\n\n" + doc.summary;
    // Properties are not called, so only methods and functions get a text signature.
    if (is_property || py::hasattr(target, "attrname")) {
        set_function_doc(fn, typed);
    } else {
        set_function_doc(fn, ml_name + untyped_signature(doc.signature) + "\n--\n\n" + typed);
    }
}

}  // namespace

std::string untyped_signature(const std::string& typed) {
    size_t end = 0;
    std::string out = "(";
    bool first = true;
    for (const std::string& part : split_parameters(typed, end)) {
        std::string p = trimmed(part);
        size_t eq = top_level(p, '=');
        std::string head = trimmed(p.substr(0, eq));
        std::string name = trimmed(head.substr(0, top_level(head, ':')));
        if (!first) out += ", ";
        first = false;
        out += name;
        if (eq != std::string::npos) out += "=" + trimmed(p.substr(eq + 1));
    }
    return out + ")";
}

void document(py::module_& m, const char* module_doc, std::initializer_list<ApiDoc> docs) {
    m.doc() = module_doc;
    for (const ApiDoc& doc : docs) {
        std::string name = doc.name;
        size_t dot = name.find('.');
        if (dot == std::string::npos) {
            document_one(m, name, doc);
            continue;
        }
        std::string class_name = name.substr(0, dot);
        if (!py::hasattr(m, class_name.c_str())) continue;
        document_one(m.attr(class_name.c_str()), name.substr(dot + 1), doc);
    }
}

}  // namespace vx
