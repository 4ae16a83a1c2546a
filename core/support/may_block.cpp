/*
 * Keeps each thread's non-blocking mark in a thread-local pointer; each NonBlockingThread saves
 * the mark it replaces and puts it back on destruction, so nested marks unwind in order.
 */
#include "core/support/may_block.hpp"

#include <cstdio>
#include <cstdlib>

namespace vazodizovo {

namespace {
thread_local const char* mark = nullptr;
}  // namespace

NonBlockingThread::NonBlockingThread(const char* name) noexcept : previous_(mark) {
    mark = name;
}

NonBlockingThread::~NonBlockingThread() {
    mark = previous_;
}

std::string_view nonBlockingMark() noexcept {
    return mark ? std::string_view(mark) : std::string_view();
}

void assertMayBlock([[maybe_unused]] std::string_view what) noexcept {
#ifndef NDEBUG
    // Only a marked thread aborts; with NDEBUG defined the whole check is compiled out.
    if (mark) {
        std::fprintf(stderr, "%.*s : appel bloquant sur le fil %s, qui ne doit jamais attendre\n",
                     static_cast<int>(what.size()), what.data(), mark);
        std::fflush(stderr);
        std::abort();
    }
#endif
}

}  // namespace vazodizovo
