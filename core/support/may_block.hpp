#pragma once
// Threads that must never wait (the I/O pool's, which run every serial queue; a front end's
// event loop) carry a mark for as long as they serve; a call that may block (a capture's start, a
// clipboard read, a join, an HTTP request) asserts that its caller carries none. Checked in debug
// builds, where a call on a marked thread stops the program naming the call and the thread, so
// that a two-thread pool that could deadlock is found by the tests rather than in the field.
#include <string_view>

namespace vazodizovo {

// Marks the calling thread as one that must not block, for the object's life. `name` is a
// literal (it is kept, not copied). Marks nest: the outer one is back when the inner one ends.
class NonBlockingThread {
  public:
    explicit NonBlockingThread(const char* name) noexcept;
    ~NonBlockingThread();
    NonBlockingThread(const NonBlockingThread&) = delete;
    NonBlockingThread& operator=(const NonBlockingThread&) = delete;

  private:
    const char* previous_;
};

// The calling thread's mark; empty when it may block.
std::string_view nonBlockingMark() noexcept;

// Debug builds: on a marked thread, writes "<what> : appel bloquant sur le fil <mark>, …" to stderr
// and aborts. Release builds: nothing.
void assertMayBlock(std::string_view what) noexcept;

}  // namespace vazodizovo
