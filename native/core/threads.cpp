// Threads of our own that fork, refused threads, exhausted memory and Ctrl-C
// leave the program standing (qv/threads.hpp).
#include "qv/threads.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace qv {

void prepare_thread_runtime() noexcept {
    // The first call allocates the thread's exception records; later calls
    // read them. The library declares the function `const`, so a call whose
    // result goes unused would be left out: the result is handed to an empty
    // instruction the compiler must keep.
    abi::__cxa_eh_globals *globals = abi::__cxa_get_globals();
    asm volatile("" : : "r"(globals) : "memory");
}

namespace {

/// True when the address space has room for a new thread's stack and, beyond
/// it, for the first allocations the thread makes. glibc ends the process
/// when a thread's first use of a library's thread-local storage (the C++
/// runtime's above all) finds no memory, so a thread whose stack would take
/// the last of it is better not started: the caller does the work instead.
bool room_for_a_thread() noexcept {
    constexpr std::size_t margin = std::size_t{2} << 20;
    std::size_t stack = std::size_t{8} << 20;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_destroy(&defaults);
    }
    // Reserved and given back at once: only its address space is asked for.
    void *room = mmap(nullptr, stack + margin, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, stack + margin);
    return true;
}

}  // namespace

std::thread start_thread(std::function<void()> work) noexcept {
    if (!room_for_a_thread()) return std::thread();
    try {
        return std::thread([work = std::move(work)] {
            prepare_thread_runtime();
            work();
        });
    } catch (const std::system_error &) {
        return std::thread();  // EAGAIN: no memory for the stack, or too many threads
    } catch (const std::bad_alloc &) {
        return std::thread();
    }
}

SignalWatch::SignalWatch()
    : saved_(PyEval_SaveThread()), next_look_(std::chrono::steady_clock::now() + interval) {}

SignalWatch::~SignalWatch() { PyEval_RestoreThread(saved_); }

bool SignalWatch::interrupted() {
    if (interrupted_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return false;
    PyEval_RestoreThread(saved_);
    interrupted_ = PyErr_CheckSignals() != 0;
    saved_ = PyEval_SaveThread();
    next_look_ = std::chrono::steady_clock::now() + interval;
    return interrupted_;
}

namespace {

/// What the threads of one `run_tasks` share.
struct TaskBoard {
    const std::function<void(std::size_t)> &task;
    std::size_t count;
    std::atomic<std::size_t> next{0};       ///< the next task to take
    std::atomic<bool> stopping{false};      ///< no further task starts
    std::mutex mutex;
    std::condition_variable helper_done;
    std::size_t helpers_running = 0;        ///< under `mutex`
    std::exception_ptr failure;             ///< the first task's exception, under `mutex`

    TaskBoard(const std::function<void(std::size_t)> &task, std::size_t count) : task(task), count(count) {}

    /// Takes tasks until none is left or the work stops; only one when `one`.
    void work_one_or_more(bool one) {
        while (!stopping.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            try {
                task(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
                stopping = true;
            }
            if (one) return;
        }
    }
    bool tasks_left() const {
        return !stopping.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count;
    }
};

}  // namespace

void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)> &task) {
    if (count == 0) return;
    if (threads > count) threads = count;
    TaskBoard board(task, count);
    std::vector<std::thread> helpers;
    helpers.reserve(threads > 1 ? threads - 1 : 0);  // before the GIL goes: a failure here is a MemoryError
    bool interrupted = false;
    {
        SignalWatch watch;
        for (std::size_t started = 1; started < threads; ++started) {
            {
                std::lock_guard<std::mutex> lock(board.mutex);
                ++board.helpers_running;
            }
            std::thread helper = start_thread([&board] {
                board.work_one_or_more(false);
                std::lock_guard<std::mutex> lock(board.mutex);
                --board.helpers_running;
                board.helper_done.notify_one();
            });
            if (!helper.joinable()) {
                // Refused: the threads started so far and this one share the work.
                std::lock_guard<std::mutex> lock(board.mutex);
                --board.helpers_running;
                break;
            }
            helpers.push_back(std::move(helper));
        }
        while (board.tasks_left()) {
            board.work_one_or_more(true);
            if (watch.interrupted()) board.stopping = true;
        }
        // The helpers' last tasks, with the signals still looked at.
        std::unique_lock<std::mutex> lock(board.mutex);
        while (!watch.wait(board.helper_done, lock, [&] { return board.helpers_running == 0; }))
            board.stopping = true;
        lock.unlock();
        for (std::thread &helper : helpers) helper.join();
        interrupted = watch.was_interrupted();
    }
    if (interrupted) throw py::error_already_set();
    if (board.failure) std::rethrow_exception(board.failure);
}

}  // namespace qv
