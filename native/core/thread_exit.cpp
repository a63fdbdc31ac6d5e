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
#include "qv/internal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

extern "C" {
// glibc's registration of a cleanup routine without language exceptions; part
// of its stable ABI, though the header declares it only for C without
// exceptions.
void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *), void *argument);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
}

namespace qv {
namespace {

/// What one thread keeps while it runs native bodies.
struct HeldFrames {
    /// On the heap, never on the thread's stack: only a buffer outside the
    /// stack is consulted before the first frame is unwound.
    _pthread_cleanup_buffer buffer{};
    unsigned depth = 0;  ///< native bodies running on this thread, nested
};

thread_local std::unique_ptr<HeldFrames> held_frames;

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

}  // namespace

NativeFrames::NativeFrames() {
    if (!held_frames) held_frames = std::make_unique<HeldFrames>();
    if (held_frames->depth++ == 0) _pthread_cleanup_push(&held_frames->buffer, wait_for_the_end, nullptr);
}

NativeFrames::~NativeFrames() {
    if (--held_frames->depth == 0) _pthread_cleanup_pop(&held_frames->buffer, 0);
}

}  // namespace qv
