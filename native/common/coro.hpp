// Coroutines, awaitables and asynchronous iterators made in C++.
//
// A coroutine here is a chain of steps (a Body): each call of the body either finishes
// with a value or hands back an awaitable; the driver then delegates send/throw to that
// awaitable's __await__() iterator, exactly as `await` does, and calls the body again
// with what it returned or raised. So a cancellation thrown into the coroutine reaches
// the awaited future first, and the body decides what happens after it.
//
// The objects carry send/throw/close/__await__ and are registered as
// collections.abc.Coroutine, so asyncio.iscoroutine, create_task and asyncio.run take them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// Hidden like pybind11's own types, whose objects these structs hold. A pragma rather
// than an attribute on the namespace: clang refuses the attribute before the name, and
// after the name it hides only what that one block of the namespace defines, where g++
// hides every block; the pragma means the same to both.
#pragma GCC visibility push(hidden)
namespace vx {
namespace coro {
namespace py = pybind11;

// How the body is resumed: with the value the awaited object returned, or with the
// exception object it raised (the very object, so it can be raised again unchanged).
struct Resume {
    py::object value;
    py::object error;
    bool failed() const { return static_cast<bool>(error); }
    [[noreturn]] void rethrow() const;
};

struct Await {
    py::object awaitable;  // awaited next; the body is called again with its outcome
};
struct Return {
    py::object value;  // the coroutine's result
};
using Outcome = std::variant<Await, Return>;

// The Python objects a coroutine's steps use. The coroutine object owns them and shows
// them to the garbage collector, so a cycle through a stored coroutine (or iterator) is
// collected. A body therefore captures no Python reference of its own (one hidden in a
// capture would keep such a cycle alive): it reads and writes these slots by position.
using Refs = std::vector<py::object>;

// First call: Resume{None}. Throwing (a Python error or a C++ exception) fails the coroutine.
using Body = std::function<Outcome(const Resume&, Refs&)>;

// State shared by several objects (an asynchronous iterator and the coroutines of its
// steps): its Python objects live in `refs`, which the collector sees through the one
// owner object that share() makes. Whoever uses the state keeps that owner in its refs.
struct Shared {
    virtual ~Shared() = default;
    Refs refs;
};
py::object share(std::shared_ptr<Shared> state);

// Registers the coroutine and iterator types in the module; call once at import.
void register_types(py::module_& m);

// A coroutine destroyed before its first step warns "coroutine '<qualname>' was never
// awaited", as the interpreter's own coroutines do.
py::object coroutine(Body body, std::string qualname, Refs refs = {});

// An asynchronous iterator: __aiter__ returns itself, __anext__/asend, aclose and athrow
// return coroutines of the bodies made by these hooks, each given a copy of the
// iterator's refs. An anext body ends the iteration with stop_async_iteration().
// Without aclose or athrow the iterator closes silently, and athrow raises the
// exception it is given (refs[0] of its body).
struct AsyncIterHooks {
    std::function<Body()> anext;
    std::function<Body()> aclose;
    std::function<Body()> athrow;  // the thrown exception is the last of its refs
};
py::object async_iterator(AsyncIterHooks hooks, std::string qualname, Refs refs);

[[noreturn]] void stop_async_iteration();

// The exception object of a caught Python error, to keep or raise again unchanged.
py::object error_of(const py::error_already_set& e);
// Raises an exception object again, unchanged (same object, same traceback).
[[noreturn]] void raise(py::handle error);

}  // namespace coro
}  // namespace vx
#pragma GCC visibility pop
