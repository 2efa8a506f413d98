/*
 * Sends log lines to loguru or to any logger with level methods, renaming each loguru record after
 * the logging module and the current operation. A thread-local pointer, set and restored by
 * LogOperation scopes, names the operation. Records of a disabled module name are dropped before
 * loguru is called.
 */
#include "common/log.hpp"

using namespace pybind11::literals;

namespace vx {
namespace {

// The innermost LogOperation name on this thread; each scope saves the one before it and restores
// it on exit.
thread_local const char* operation = nullptr;

// A frame depth past any stack: loguru then finds no calling frame and leaves the
// record's name to the patcher below.
constexpr int kBeyondStack = 1 << 30;

bool is_loguru(py::handle logger) {
    // The Logger type is looked up once per process; if loguru cannot be imported, the null kept
    // here makes every logger count as not loguru.
    static PyObject* logger_type = [] {
        try {
            return py::object(py::module_::import("loguru._logger").attr("Logger")).release().ptr();
        } catch (py::error_already_set&) {
            return static_cast<PyObject*>(nullptr);
        }
    }();
    if (!logger_type) return false;
    int is = PyObject_IsInstance(logger.ptr(), logger_type);
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

// loguru's own activation rule for a module name: the longest matching prefix of
// logger.enable/disable decides, and the answer is cached in the core.
bool enabled(py::handle logger, const char* module_name) {
    py::object core = logger.attr("_core");
    // A core without these attributes has no activation state to consult, so the record is kept.
    if (!py::hasattr(core, "enabled") || !py::hasattr(core, "activation_list")) return true;
    py::dict cache = core.attr("enabled");
    py::str name(module_name);
    if (cache.contains(name)) return py::bool_(cache[name]);
    // The trailing dot lets a prefix such as "velatrix." match "velatrix.runtime." but not
    // "velatrixfoo.".
    std::string dotted = std::string(module_name) + ".";
    bool status = true;
    // The first matching entry decides, so the longest-prefix rule rests on the list's own order.
    for (py::handle entry : core.attr("activation_list")) {
        std::string prefix = py::str(entry[py::int_(0)]);
        if (dotted.compare(0, prefix.size(), prefix) == 0) {
            status = py::bool_(entry[py::int_(1)]);
            break;
        }
    }
    cache[name] = py::bool_(status);
    return status;
}

}  // namespace

void log(py::handle logger, const char* module_name, const char* level, const std::string& text) {
    log(logger, module_name, level, py::str(text));
}

void log(py::handle logger, const char* module_name, const char* level, py::str message) {
    // Any other logger just gets the message through its level method.
    if (!is_loguru(logger)) {
        logger.attr(level)(message);
        return;
    }
    if (!enabled(logger, module_name)) return;
    std::string name = module_name;
    // Copied into the patcher's captures, so the record is named correctly even after this scope
    // ends.
    std::string function = operation ? operation : "";
    py::cpp_function name_record([name, function](py::dict record) {
        record["name"] = py::str(name);
        // For "velatrix.runtime" the module is "runtime"; with no dot, rfind gives npos, npos + 1
        // is 0, and the whole name is used.
        record["module"] = py::str(name.substr(name.rfind('.') + 1));
        if (!function.empty()) record["function"] = py::str(function);
    });
    logger.attr("opt")("depth"_a = kBeyondStack).attr("patch")(name_record).attr(level)(message);
}

LogOperation::LogOperation(const char* name) : previous_(operation) { operation = name; }

LogOperation::~LogOperation() { operation = previous_; }

const char* current_operation() { return operation; }

}  // namespace vx
