#include "core/runtime/terminator.hpp"

#include <csignal>

namespace vazodizovo {

std::shared_ptr<SessionTerminator> SessionTerminator::create(OnSignal onSignal,
                                                             boost::asio::io_context& context) {
    return std::make_shared<SessionTerminator>(Token{}, std::move(onSignal), context);
}

SessionTerminator::SessionTerminator(Token, OnSignal onSignal, boost::asio::io_context& context)
    : onSignal_(std::move(onSignal)), queue_("ovane.vaviri.signals", context) {}

SessionTerminator::~SessionTerminator() {
    disarm();
}

std::string SessionTerminator::name(int signal) {
    switch (signal) {
        case SIGINT:
            return "Ctrl-C";
        case SIGTERM:
            return "arrêt du programme";
        default:
            return "signal " + std::to_string(signal);
    }
}

void SessionTerminator::arm(const std::vector<int>& signals) {
    std::weak_ptr<SessionTerminator> weak = weak_from_this();
    for (int signal : signals) {
        // Registering the signal replaces its default action with Asio's handler, so it no
        // longer kills the process. One wait per signal is enough: only the first delivery
        // matters, and later ones stay pending inside Asio, swallowed.
        auto source = std::make_unique<boost::asio::signal_set>(queue_.strand());
        source->add(signal);
        source->async_wait([weak](const boost::system::error_code& ec, int number) {
            if (ec) {
                return;
            }
            if (auto self = weak.lock()) {
                self->deliver(number);
            }
        });
        // Published only once set up: a source is touched by one thread at a time.
        std::lock_guard lock(mutex_);
        sources_.push_back(std::move(source));
        armed_.push_back(signal);
    }
}

void SessionTerminator::disarm() {
    std::vector<std::unique_ptr<boost::asio::signal_set>> sources;
    {
        std::lock_guard lock(mutex_);
        sources.swap(sources_);
        armed_.clear();
    }
    for (auto& source : sources) {
        boost::system::error_code ignored;
        source->cancel(ignored);
        // Removing the last registration of a signal puts back its default disposition.
        source->clear(ignored);
    }
}

void SessionTerminator::deliver(int signal) {
    {
        std::lock_guard lock(mutex_);
        if (alreadyFired_) {
            return;
        }
        alreadyFired_ = true;
    }
    if (onSignal_) {
        onSignal_(signal, name(signal));
    }
}

}  // namespace vazodizovo
