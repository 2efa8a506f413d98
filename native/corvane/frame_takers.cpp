#include "corvane/frame_takers.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace corvane {

namespace {

// The futures waiting for an item, by frame queue. Never destroyed: it may still hold
// futures when the interpreter ends.
std::unordered_map<PyObject*, std::vector<py::object>>& waiting() {
    static auto* by_queue = new std::unordered_map<PyObject*, std::vector<py::object>>();
    return *by_queue;
}

void withdraw(PyObject* queue, py::handle future) {
    auto found = waiting().find(queue);
    if (found == waiting().end()) return;
    auto& futures = found->second;
    futures.erase(std::remove_if(futures.begin(), futures.end(), [&](const py::object& f) { return f.is(future); }),
                  futures.end());
    if (futures.empty()) waiting().erase(found);
}

// Resolves the future unless it is done already (timed out, cancelled, or woken before).
py::object resolver() {
    static PyObject* const resolve = py::cpp_function([](py::object future, py::object value) {
        if (!py::cast<bool>(future.attr("done")())) future.attr("set_result")(value);
    }).release().ptr();  // for the process's life
    return py::reinterpret_borrow<py::object>(resolve);
}

}  // namespace

py::object await_frame(py::handle queue, py::handle loop, double timeout) {
    py::object future = loop.attr("create_future")();
    py::object timer = loop.attr("call_later")(timeout, resolver(), future, py::bool_(false));
    PyObject* key = queue.ptr();
    future.attr("add_done_callback")(py::cpp_function([key, timer](py::object done) {
        timer.attr("cancel")();
        withdraw(key, done);
    }));
    waiting()[key].push_back(future);
    return future;
}

void frame_queued(py::handle queue) {
    auto found = waiting().find(queue.ptr());
    if (found == waiting().end()) return;
    std::vector<py::object> futures = std::move(found->second);
    waiting().erase(found);
    for (const py::object& future : futures) {
        try {
            future.attr("get_loop")().attr("call_soon_threadsafe")(resolver(), future, py::bool_(true));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;  // its loop is closed: nobody waits there
        }
    }
}

void register_frame_takers(py::module_& m) {
    m.def("_takes_waiting", [](py::handle queue) {
        auto found = waiting().find(queue.ptr());
        return found == waiting().end() ? std::size_t(0) : found->second.size();
    });
}

}  // namespace corvane
