/*
 * Turns C++ step functions into objects that Python awaits like native coroutines and async
 * iterators. A Coroutine calls its body with a Resume (the result or error of the last await) and
 * its refs; the body answers with an Await, whose __await__ iterator the coroutine then drives, or
 * a Return that ends it with StopIteration. While that iterator yields, the coroutine is suspended
 * on it in delegate_, and send and throw go to it. An AsyncIterator makes a fresh Coroutine from
 * its hooks for each __anext__, athrow and aclose. register_types must run before coroutine, share
 * or async_iterator, which cast to the registered types.
 */
#include "common/coro.hpp"
#include "common/collected.hpp"
#include "common/log.hpp"
#include "common/on_failure.hpp"

#include <stdexcept>
#include <utility>

namespace vx::coro {
namespace {

// What one step of an awaited iterator gave.
struct Step {
    enum Kind { yielded, returned, raised } kind;
    py::object object;  // the yielded value, the return value or the exception
};

// Takes the pending error as one exception instance with its traceback attached, so nothing else
// has to be kept; the result owns the reference PyErr_Fetch gave.
py::object take_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
}

// The outcome of a call into an iterator that returned `result` (null: an error is set).
Step step_of(PyObject* result) {
    if (result) return {Step::yielded, py::reinterpret_steal<py::object>(result)};
    py::object error = take_error();
    // StopIteration means the iterator returned; its value attribute holds the result.
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration))
        return {Step::returned, error.attr("value")};
    return {Step::raised, error};
}

Step send_into(py::handle it, py::handle value) {
    PyObject* result = nullptr;
    switch (PyIter_Send(it.ptr(), value.ptr(), &result)) {
        case PYGEN_RETURN:
            return {Step::returned, py::reinterpret_steal<py::object>(result)};
        case PYGEN_NEXT:
            return {Step::yielded, py::reinterpret_steal<py::object>(result)};
        default:
            return {Step::raised, take_error()};
    }
}

Step throw_into(py::handle it, py::handle error) {
    // An iterator without throw cannot receive the error, so it goes straight back to the body as
    // if the awaited object had raised it, and resume drops the iterator.
    if (!py::hasattr(it, "throw")) return {Step::raised, py::reinterpret_borrow<py::object>(error)};
    py::object method = it.attr("throw");
    return step_of(PyObject_CallOneArg(method.ptr(), error.ptr()));
}

[[noreturn]] void raise_stop_iteration(py::handle value) {
    // The StopIteration is built from the value first so a tuple result stays whole: setting a
    // bare (1, 2) as the exception's value would create StopIteration(1, 2), whose value is only
    // 1.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!stop) throw py::error_already_set();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    throw py::error_already_set();
}

// An exception object from throw()'s (type[, value[, traceback]]) or (instance) form.
py::object exception_of(py::handle type, py::handle value, py::handle tb) {
    py::object error;
    if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) throw py::type_error("instance exception may not have a separate value");
        error = py::reinterpret_borrow<py::object>(type);
    } else if (PyExceptionClass_Check(type.ptr())) {
        // A class takes a value that is already an instance of it as is, is called with no
        // arguments for None, with a tuple spread as its arguments, and with any other value as
        // its one argument: throw(ValueError, (1, 2)) raises ValueError(1, 2).
        if (PyExceptionInstance_Check(value.ptr()) &&
            PyObject_IsInstance(value.ptr(), type.ptr()) == 1)
            error = py::reinterpret_borrow<py::object>(value);
        else if (value.is_none())
            error = py::reinterpret_borrow<py::object>(type)();
        else if (PyTuple_Check(value.ptr()))
            error = py::reinterpret_borrow<py::object>(type)(*py::reinterpret_borrow<py::tuple>(value));
        else
            error = py::reinterpret_borrow<py::object>(type)(value);
    } else {
        throw py::type_error("exceptions must be classes or instances deriving from BaseException, not " +
                             std::string(Py_TYPE(type.ptr())->tp_name));
    }
    if (!tb.is_none()) {
        if (!PyTraceBack_Check(tb.ptr())) throw py::type_error("throw() third argument must be a traceback object");
        PyException_SetTraceback(error.ptr(), tb.ptr());
    }
    return error;
}

int visit_all(const Refs& refs, visitproc visit, void* arg) {
    for (const py::object& held : refs) Py_VISIT(held.ptr());
    return 0;
}

class Coroutine {
public:
    Coroutine(Body body, std::string qualname, Refs refs)
        : body_(std::move(body)), qualname_(std::move(qualname)), refs_(std::move(refs)) {}
    // Moved into the host object once made: the husk left behind has nothing to warn about.
    Coroutine(Coroutine&& other) noexcept
        : body_(std::move(other.body_)), qualname_(std::move(other.qualname_)), refs_(std::move(other.refs_)),
          delegate_(std::move(other.delegate_)), started_(other.started_), finished_(other.finished_),
          running_(other.running_) {
        // coroutine() moves the value into the Python object; marking the moved-from husk as
        // started keeps its destructor from warning.
        other.started_ = true;
    }
    ~Coroutine() { warn_if_never_started(); }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(delegate_.ptr());
        return visit_all(refs_, visit, arg);
    }
    // A collector clear of a coroutine that never ran counts as its end, so it warns here, and
    // started_ then keeps the destructor from warning again.
    void clear() {
        warn_if_never_started();
        finish();
    }

    py::object send(py::object value) {
        Running guard(*this);
        // As with native coroutines, the first send must be None, and anything else ends the
        // coroutine before the TypeError; once started, each send is forwarded to the iterator it
        // is suspended on.
        if (!started_) {
            started_ = true;
            if (!value.is_none()) {
                finish();
                throw py::type_error("can't send non-None value to a just-started coroutine");
            }
            return advance(Resume{py::none(), {}});
        }
        return resume(send_into(delegate_, value));
    }

    py::object throw_(py::object type, py::object value, py::object tb) {
        py::object error = exception_of(type, value, tb);
        // Before the first step or after the end, the error is raised at once and the coroutine
        // finished, so the body never sees it; the running test stands in for the guard, which
        // this path does not take.
        if (!started_ || finished_) {
            if (running_) throw py::value_error("coroutine already executing");
            finish();
            raise(error);
        }
        Running guard(*this);
        return resume(throw_into(delegate_, error));
    }

    void close() {
        if (running_) throw py::value_error("coroutine already executing");
        // The delegate is taken out before finish so it can still be closed once the coroutine's
        // own state is final; only a suspended coroutine has one to close, and the body does not
        // run again.
        py::object delegate = std::move(delegate_);
        bool suspended = started_ && !finished_;
        finish();
        if (suspended && delegate && py::hasattr(delegate, "close")) delegate.attr("close")();
    }

    py::object next() { return send(py::none()); }
    const std::string& qualname() const { return qualname_; }
    bool running() const { return running_; }

private:
    // Refuses re-entry (a body that awaits its own coroutine, or a second driver).
    struct Running {
        explicit Running(Coroutine& c) : c_(c) {
            // A finished coroutine is refused before the running test, so resuming an ended one is
            // a RuntimeError; the destructor clears running_ on every exit, exceptions included.
            if (c_.finished_) throw std::runtime_error("cannot reuse already awaited coroutine");
            if (c_.running_) throw py::value_error("coroutine already executing");
            c_.running_ = true;
        }
        ~Running() { c_.running_ = false; }
        Coroutine& c_;
    };

    py::object resume(Step step) {
        // A yield leaves the coroutine suspended on the same delegate; a return or an error ends
        // that delegate and becomes the Resume of the next body step.
        if (step.kind == Step::yielded) return step.object;
        delegate_ = py::object();
        if (step.kind == Step::returned) return advance(Resume{step.object, {}});
        return advance(Resume{py::none(), step.object});
    }

    // Runs body steps until one suspends (the yielded value is returned) or the
    // coroutine finishes (StopIteration with its result, or the body's error).
    py::object advance(Resume resume) {
        // An awaitable whose iterator finishes at its first send does not suspend: the loop goes
        // straight on to the next body step with its result.
        for (;;) {
            Outcome outcome = on_failure(
                [&] {
                    LogOperation scope(qualname_.c_str());
                    return body_(resume, refs_);
                },
                [&]() -> Outcome {
                    finish();
                    try {
                        throw;
                    } catch (py::error_already_set& e) {
                        if (e.matches(PyExc_StopIteration))
                            throw std::runtime_error("coroutine raised StopIteration");
                        throw;
                    }
                });
            if (auto* done = std::get_if<Return>(&outcome)) {
                // An empty Return value means None; finish runs before raising so the body and
                // refs are dropped as soon as the result is out.
                py::object value = done->value ? done->value : py::none();
                finish();
                raise_stop_iteration(value);
            }
            py::object awaitable = std::get<Await>(outcome).awaitable;
            py::object it;
            try {
                // When the awaited object's __await__ fails, the error goes into the next body
                // step instead of out of send, so the body may handle it.
                it = awaitable.attr("__await__")();
            } catch (py::error_already_set& e) {
                resume = Resume{py::none(), e.value()};
                continue;
            }
            Step step = send_into(it, py::none());
            if (step.kind == Step::yielded) {
                delegate_ = std::move(it);
                return step.object;
            }
            resume = step.kind == Step::returned ? Resume{step.object, {}} : Resume{py::none(), step.object};
        }
    }

    void finish() {
        finished_ = true;
        started_ = true;
        delegate_ = py::object();
        body_ = nullptr;  // drops what the steps hold as soon as the coroutine ends
        // Moving the refs out empties refs_ before any of them is released at the end of this
        // function, so code run while they are dropped never sees a half-cleared list; finish may
        // run more than once.
        Refs dropped = std::move(refs_);
        refs_.clear();
    }

    // As the interpreter does for its own coroutines: a call whose coroutine is never
    // awaited did nothing, which would otherwise go unnoticed.
    void warn_if_never_started() {
        // A finished coroutine has no body, so it never warns; setting started_ limits the warning
        // to once.
        if (started_ || !body_) return;
        started_ = true;
        if (!Py_IsInitialized()) return;
        PyObject *type, *value, *tb;
        // The pending error is saved and restored around the warning, which may come while an
        // exception unwinds or during collection; a warning turned into an error is reported as
        // unraisable.
        PyErr_Fetch(&type, &value, &tb);
        const char* name = qualname_.c_str();
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", name) < 0)
            PyErr_WriteUnraisable(nullptr);
        PyErr_Restore(type, value, tb);
    }

    Body body_;
    std::string qualname_;
    Refs refs_;
    py::object delegate_;  // the awaited object's iterator while suspended
    bool started_ = false;
    bool finished_ = false;
    bool running_ = false;
};

class AsyncIterator {
public:
    AsyncIterator(AsyncIterHooks hooks, std::string qualname, Refs refs)
        : hooks_(std::move(hooks)), qualname_(std::move(qualname)), refs_(std::move(refs)) {}

    // Each __anext__ gets a new Coroutine whose body comes from a fresh hooks_.anext() call and
    // whose refs are a copy of the iterator's.
    py::object anext() { return coroutine(hooks_.anext(), qualname_ + ".__anext__", refs_); }

    py::object aclose() {
        if (hooks_.aclose) return coroutine(hooks_.aclose(), qualname_ + ".aclose", refs_);
        return coroutine([](const Resume&, Refs&) -> Outcome { return Return{py::none()}; },
                         qualname_ + ".aclose");
    }

    py::object athrow(py::object type, py::object value, py::object tb) {
        py::object error = exception_of(type, value, tb);
        if (hooks_.athrow) {
            // The error goes after the iterator's refs, so the hook's body finds it last; without
            // a hook the coroutine's only ref is the error, raised at its first step.
            Refs refs = refs_;
            refs.push_back(error);
            return coroutine(hooks_.athrow(), qualname_ + ".athrow", std::move(refs));
        }
        return coroutine([](const Resume&, Refs& refs) -> Outcome { raise(refs.at(0)); },
                         qualname_ + ".athrow", {error});
    }

    int traverse(visitproc visit, void* arg) const { return visit_all(refs_, visit, arg); }
    void clear() { Refs dropped = std::move(refs_); refs_.clear(); }

private:
    AsyncIterHooks hooks_;
    std::string qualname_;
    Refs refs_;
};

// Gives a Shared state a Python owner the collector can see, so cycles through the state's refs
// can be broken by clear.
struct SharedOwner {
    std::shared_ptr<Shared> state;
    int traverse(visitproc visit, void* arg) const { return state ? visit_all(state->refs, visit, arg) : 0; }
    void clear() {
        if (!state) return;
        Refs dropped = std::move(state->refs);
        state->refs.clear();
    }
};

}  // namespace

void Resume::rethrow() const { raise(error); }

[[noreturn]] void raise(py::handle error) {
    // PyErr_Restore steals all three references, hence the increments for the error and its type;
    // a null traceback is allowed.
    PyObject* tb = PyException_GetTraceback(error.ptr());  // new reference (or null)
    Py_INCREF(error.ptr());
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.ptr(), tb);
    throw py::error_already_set();
}

py::object error_of(const py::error_already_set& e) { return e.value(); }

[[noreturn]] void stop_async_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
}

void register_types(py::module_& m) {
    using namespace pybind11::literals;
    auto coro_cls =
        py::class_<Coroutine>(m, "_Coroutine", py::module_local(), vx::collected<Coroutine>())
            .def("send", &Coroutine::send, "value"_a)
            .def("throw", &Coroutine::throw_, "typ"_a, "val"_a = py::none(), "tb"_a = py::none())
            .def("close", &Coroutine::close)
            .def("__await__", [](py::object self) { return self; })
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", &Coroutine::next)
            .def_property_readonly("cr_running", &Coroutine::running)
            // The names asyncio shows for a task. They cannot be properties: on a type,
            // __name__ and __qualname__ are the type's own, so they are answered here.
            .def("__getattr__",
                 [](const Coroutine& c, const std::string& name) -> std::string {
                     const std::string& q = c.qualname();
                     if (name == "__qualname__") return q;
                     // __getattr__ runs only after ordinary lookup fails; __name__ is the part
                     // after the last dot, and with no dot npos plus one is 0, so "Client.fetch"
                     // gives "fetch" and "fetch" stays whole.
                     if (name == "__name__") return q.substr(q.rfind('.') + 1);
                     throw py::attribute_error("'_Coroutine' object has no attribute '" + name + "'");
                 })
            .def("__repr__", [](const Coroutine& c) { return "<coroutine object " + c.qualname() + ">"; });
    // asend ignores its value: each call is a plain __anext__.
    auto iter_cls =
        py::class_<AsyncIterator>(m, "_AsyncIterator", py::module_local(), vx::collected<AsyncIterator>())
            .def("__aiter__", [](py::object self) { return self; })
            .def("__anext__", &AsyncIterator::anext)
            .def("asend", [](AsyncIterator& it, py::object) { return it.anext(); }, "value"_a)
            .def("athrow", &AsyncIterator::athrow, "typ"_a, "val"_a = py::none(), "tb"_a = py::none())
            .def("aclose", &AsyncIterator::aclose);
    py::class_<SharedOwner>(m, "_SharedState", py::module_local(), vx::collected<SharedOwner>());
    py::module_ abc = py::module_::import("collections.abc");
    // Registering the classes as virtual subclasses of these ABCs makes isinstance checks against
    // collections.abc.Coroutine and AsyncIterator succeed.
    abc.attr("Coroutine").attr("register")(coro_cls);
    abc.attr("AsyncIterator").attr("register")(iter_cls);
}

py::object coroutine(Body body, std::string qualname, Refs refs) {
    // py::cast of a temporary moves it into the new Python object; the husk destroyed here was
    // marked started, so it does not warn.
    return py::cast(Coroutine(std::move(body), std::move(qualname), std::move(refs)));
}

py::object share(std::shared_ptr<Shared> state) { return py::cast(SharedOwner{std::move(state)}); }

py::object async_iterator(AsyncIterHooks hooks, std::string qualname, Refs refs) {
    return py::cast(AsyncIterator(std::move(hooks), std::move(qualname), std::move(refs)));
}

}  // namespace vx::coro
