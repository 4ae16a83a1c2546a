#include "core/support/serial_queue.hpp"

namespace vazodizovo {

SerialQueue::SerialQueue(std::string label, boost::asio::io_context& context)
    : label_(std::move(label)), context_(&context), strand_(boost::asio::make_strand(context)) {}

void DelayedTask::cancel() {
    if (!state_) {
        return;
    }
    state_->cancelled.store(true);
    // The timer itself belongs to its strand: cancel it there so it is never touched from two
    // threads at once.
    auto state = state_;
    boost::asio::dispatch(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

}  // namespace vazodizovo
