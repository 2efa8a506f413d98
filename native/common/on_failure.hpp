// Code that must act on any failure of a call (close what it opened, forget a stamp,
// hand the error on) catches everything, which would also catch the forced unwind of a
// thread that the ending interpreter ends (pthread_exit): that unwind must never be
// caught and dropped, and must run none of the failure's Python work on its way. So
// every such catch goes through here. No Python: pure C++ cores use it too.
#pragma once

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace vx {

// Runs `body` and returns its result. When it throws, `handler` runs inside the catch
// block (a `throw;` there passes the failure on) and its result is returned; the
// forced unwind passes untouched.
template <class Body, class Handler>
auto on_failure(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return handler();
    }
}

}  // namespace vx
