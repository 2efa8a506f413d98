#include "common/api_docs.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {
namespace {

// The parameters of "(a: X[int, str] = (1, 2), *, b) -> R" split at the commas of the
// top level.
std::vector<std::string> split_parameters(const std::string& sig) {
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

struct Parameter {
    std::string name;          // with its '*' or '**', or the marker '*' or '/' itself
    std::string default_text;  // empty: no default
};

Parameter parse_parameter(const std::string& part) {
    std::string p = trimmed(part);
    size_t eq = top_level(p, '=');
    std::string head = trimmed(p.substr(0, eq));
    Parameter parameter{trimmed(head.substr(0, top_level(head, ':'))), ""};
    if (eq != std::string::npos) parameter.default_text = trimmed(p.substr(eq + 1));
    return parameter;
}

std::vector<Parameter> parse_parameters(const std::string& sig) {
    std::vector<Parameter> parameters;
    for (const std::string& part : split_parameters(sig)) parameters.push_back(parse_parameter(part));
    return parameters;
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
    std::vector<std::string> names;
    for (Parameter& p : parse_parameters(sig)) {
        p.name.erase(0, p.name.find_first_not_of('*'));
        if (!p.name.empty() && p.name != "/") names.push_back(p.name);
    }
    return names;
}

// The record of a function that pybind11 made, or nullptr: only such a function's
// docstring is ours to replace (pybind11 frees it with free()).
const py::detail::function_record* pybind11_record(PyObject* fn) {
    PyObject* self = PyCFunction_GET_SELF(fn);
    return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// Whether the documented parameters are the binding's own: every named parameter in
// order (a binding that takes *args may be documented with what it passes them to).
// Otherwise the binding changed after its documentation was written, and pybind11's
// own docstring stays, which the documentation test reports.
bool matches_binding(PyObject* fn, const std::string& sig) {
    const py::detail::function_record* rec = pybind11_record(fn);
    if (rec->next) return true;  // an overload set: documented by its public form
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
    // A property or a cached_property (which has an attrname) is read, not called.
    bool is_read = is_property || py::hasattr(target, "attrname");
    PyObject* fn = native_function(is_property ? target.attr("fget") : target);
    if (is_read) target.attr("__doc__") = doc.summary;
    if (!fn || !pybind11_record(fn) || !matches_binding(fn, doc.signature)) return;
    auto* cfunction = reinterpret_cast<PyCFunctionObject*>(fn);
    const std::string ml_name = cfunction->m_ml->ml_name ? cfunction->m_ml->ml_name : "";
    std::string typed = attr + doc.signature + "\n\n" + doc.summary;
    // Only what is called gets a text signature.
    if (is_read) {
        set_function_doc(fn, typed);
    } else {
        set_function_doc(fn, ml_name + untyped_signature(doc.signature) + "\n--\n\n" + typed);
    }
}

}  // namespace

std::string untyped_signature(const std::string& typed) {
    std::string out;
    for (const Parameter& p : parse_parameters(typed)) {
        out += (out.empty() ? "" : ", ") + p.name;
        if (!p.default_text.empty()) out += "=" + p.default_text;
    }
    return "(" + out + ")";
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
