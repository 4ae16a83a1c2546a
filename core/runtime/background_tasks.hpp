#pragma once
// One process-wide thread for work that may block briefly (stopping a capture joins its
// thread), so that such work never runs on a serial queue or a pool thread. Tasks run one at a
// time, in order; the thread is joined at exit after the queue has drained.
#include <functional>

namespace vazodizovo {

using BackgroundRunner = std::function<void(std::function<void()>)>;

// Queues the task on the background thread ("ovane.vaviri.rt").
void runInBackground(std::function<void()> task);

// Blocks until every task queued before the call has run. Not for the background thread.
void waitForBackgroundTasks();

}  // namespace vazodizovo
