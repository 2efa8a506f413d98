/*
 * Runs indexed items on a fixed set of threads that claim the next index from a shared counter
 * under one mutex and record, per index, the item's exception and a done flag. The calling thread
 * walks those flags in index order, waking on the condition variable each time an item finishes.
 * On the first recorded failure it sets the stop flag, joins every thread and rethrows, so items
 * not yet claimed are never started.
 */
#include "generator/item_pool.hpp"

#include "common/on_failure.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace generator {
namespace {

class Pool {
public:
    // item_ keeps only a reference to the caller's function: the Pool must not outlive it, which
    // run_items ensures by keeping both for the whole call.
    Pool(std::size_t n, const std::function<void(std::size_t)>& item)
        : item_(item), n_(n), errors_(n), done_(n, false) {}

    // Joins every thread however the call ends.
    ~Pool() { stop_and_join(); }

    void start(std::size_t threads) {
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }

    // Waits for the items in order; rethrows the first failure once all is joined.
    void collect() {
        for (std::size_t i = 0; i < n_; ++i) {
            std::exception_ptr error;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Waiting by index gives item order: if item 5 fails before item 2 finishes, item
                // 2's result is still examined first.
                finished_.wait(lock, [&] { return done_[i]; });
                error = errors_[i];
            }
            if (error) {
                stop_and_join();
                std::rethrow_exception(error);
            }
        }
        stop_and_join();
    }

private:
    void work() {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Once stopped_ is set, no new index is claimed; items already running finish and
                // are joined.
                if (stopped_ || next_ >= n_) return;
                i = next_++;
            }
            std::exception_ptr error;
            // The error is kept for collect() to rethrow in item order instead of escaping the
            // thread.
            vx::on_failure([&] { item_(i); }, [&] { error = std::current_exception(); });
            {
                std::lock_guard<std::mutex> lock(mutex_);
                errors_[i] = error;
                done_[i] = true;
            }
            // Notified outside the lock; the collector waits for one particular index, so each
            // completion must wake it.
            finished_.notify_all();
        }
    }

    void stop_and_join() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    const std::function<void(std::size_t)>& item_;
    const std::size_t n_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t next_ = 0;
    bool stopped_ = false;
    std::vector<std::exception_ptr> errors_;
    std::vector<bool> done_;
    std::vector<std::thread> threads_;
};

}  // namespace

void run_items(std::size_t n, long long workers, const std::function<void(std::size_t)>& item) {
    // With workers 4 and n 10, four threads run; with n 1 or workers 0, the item runs here without
    // threads.
    if (workers <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) item(i);
        return;
    }
    Pool pool(n, item);
    // Never more threads than items.
    pool.start(std::min(n, static_cast<std::size_t>(workers)));
    pool.collect();
}

}  // namespace generator
