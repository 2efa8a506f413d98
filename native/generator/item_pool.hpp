// Runs n items as ThreadPoolExecutor.map does inside `with`: results are the caller's
// business (each item stores its own); failures come out in item order.
#pragma once

#include <cstddef>
#include <functional>

namespace generator {

// With workers > 1 and n > 1, runs the items on min(workers, n) threads made for this
// call; otherwise runs them in turn on the calling thread. The first failure in item
// order is rethrown as the very exception object, after every started item has
// finished and every thread has been joined; items not started by then are never
// started. No lock is held while an item runs.
void run_items(std::size_t n, long long workers, const std::function<void(std::size_t)>& item);

}  // namespace generator
