// Threads ended by the interpreter's finalisation while they run native code.
//
// CPython 3.13 ends a thread that asks for the GIL after finalisation began by
// calling `pthread_exit`. glibc implements that as a forced unwind, which runs
// the cleanups of every C++ frame on the way out: destructors that release
// Python references with no thread state (a crash), and `noexcept` frames such
// as a GIL guard's destructor (std::terminate). The unwinder consults the
// thread's registered cleanup buffers before it touches any frame whose
// address lies above them; a buffer outside the thread's stack is therefore
// consulted first, before any frame is unwound, and its routine can keep the
// thread from unwinding at all.
//
// A thread is registered at its first native contact (a function call, a
// module body, a slot that releases objects) and stays registered until it
// ends: registering per call would cost two library calls on every call.
// So a thread that once ran native code also waits, rather than exits, when
// finalisation catches it in Python code; either way it never runs again and
// the process exits as it would have.
#include "qv/internal.hpp"
#include "qv/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

extern "C" {
// glibc's registration of a cleanup routine without language exceptions; part
// of its stable ABI, though the header declares it only for C without
// exceptions.
void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *), void *argument);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
}

namespace qv {

constinit thread_local bool thread_held_at_exit = false;

namespace {

// Runs when the thread is being forced out. At the interpreter's end the
// thread waits for the process to exit, with every signal left to the other
// threads; otherwise (a cancellation of someone else's) the unwind goes on.
void wait_for_the_end(void *) {
    if (Py_IsInitialized() && !Py_IsFinalizing()) return;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

// When the thread ends normally, its buffer leaves the thread's list before
// it is freed.
void release(void *buffer) {
    auto *registered = static_cast<_pthread_cleanup_buffer *>(buffer);
    _pthread_cleanup_pop(registered, 0);
    delete registered;
}

}  // namespace

void hold_thread_at_exit_slow() {
    // The first native contact is also where the thread's C++ runtime is made
    // ready, while memory is still to be had: an exception thrown later, when
    // an allocation fails, must not need memory of its own.
    prepare_thread_runtime();
    static const pthread_key_t release_key = [] {
        pthread_key_t key;
        if (pthread_key_create(&key, release) != 0) std::abort();  // out of keys: nothing can go on
        return key;
    }();
    // On the heap, never on the thread's stack: only a buffer outside the
    // stack is consulted before the first frame is unwound.
    // With no memory for it the thread is not held this time, and is asked
    // again at its next contact.
    auto *buffer = new (std::nothrow) _pthread_cleanup_buffer{};
    if (!buffer) return;
    _pthread_cleanup_push(buffer, wait_for_the_end, nullptr);
    if (pthread_setspecific(release_key, buffer) != 0) {
        _pthread_cleanup_pop(buffer, 0);
        delete buffer;
        return;
    }
    thread_held_at_exit = true;
}

}  // namespace qv
