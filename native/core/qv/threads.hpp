// Work of our own on threads of our own, as the operating system lets it run.
//
// Parallel work must survive `fork` at any moment, a thread the system
// refuses, memory that runs out and Ctrl-C. So every thread here is started
// for one call and joined before the call returns (a forked child inherits no
// pool in a broken state), a thread that cannot be started means one thread
// fewer, a thread's C++ runtime is made ready before its work can throw, and
// the calling thread, which keeps a share of the work, retakes the GIL every
// few milliseconds to let the signal handlers run.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

namespace py = pybind11;

/// Makes the calling thread's C++ runtime ready to throw and catch. Its
/// exception records are thread-local storage of a library loaded after the
/// program started, which glibc allocates at the first throw and ends the
/// process for when that allocation fails: memory that runs out later must
/// find them in place.
void prepare_thread_runtime() noexcept;

/// Starts `work` on a thread of its own, whose C++ runtime is made ready
/// before `work` runs; `work` must catch what it throws. An empty (not
/// joinable) thread when the system refuses one (no memory for its stack, a
/// limit on threads): the caller does the work itself instead.
std::thread start_thread(std::function<void()> work) noexcept;

/// The GIL given up for pure C++ work, as `py::gil_scoped_release`, that can
/// be taken back for a moment to run the signal handlers (Python runs them
/// only on the main thread, with the GIL). When a handler raises, its error
/// stays set on this thread; the caller stops its work, lets the scope end and
/// throws `py::error_already_set`.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    /// True when a signal handler raised: at once if one already did, and
    /// otherwise after running the handlers, at most once per interval.
    bool interrupted();
    /// Whether a handler raised at one of the looks so far.
    bool was_interrupted() const { return interrupted_; }

    /// Waits on `changed`, with `lock` held, until `done()` holds, looking at
    /// the signals meanwhile with the lock let go; false when a handler raised
    /// first.
    template <typename Done>
    bool wait(std::condition_variable &changed, std::unique_lock<std::mutex> &lock, Done done) {
        while (!done()) {
            changed.wait_for(lock, interval);
            lock.unlock();
            const bool raised = interrupted();
            lock.lock();
            if (raised) return false;
        }
        return true;
    }

    /// The longest wait between two looks at the signals: Ctrl-C stops the
    /// work well within a fifth of a second.
    static constexpr std::chrono::milliseconds interval{20};

private:
    PyThreadState *saved_;                                ///< the thread state given up
    std::chrono::steady_clock::time_point next_look_;    ///< when the handlers are due again
    bool interrupted_ = false;                            ///< a handler raised
};

/// Runs `task(i)` for every i in [0, count) with the GIL released: on the
/// calling thread and up to `threads - 1` threads of our own, each taking the
/// next task as it finishes one. Tasks must be short (a few milliseconds), as
/// signals are looked at between them. When a handler raises, no further task
/// starts and its error is thrown once every thread has stopped; a task's own
/// exception is thrown the same way (std::bad_alloc as MemoryError). Called
/// with the GIL held.
void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)> &task);

}  // namespace qv
