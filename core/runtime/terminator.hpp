#pragma once
// Turns the process termination signals into one orderly call, so that the application can end
// the session, restore the machine and close the connection before exiting.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/support/asio.hpp"
#include "core/support/serial_queue.hpp"

namespace vazodizovo {

class SessionTerminator : public std::enable_shared_from_this<SessionTerminator> {
  public:
    using OnSignal = std::function<void(int signal, const std::string& name)>;

    // onSignal runs on the "ovane.vaviri.signals" queue, for the first signal only.
    static std::shared_ptr<SessionTerminator> create(
        OnSignal onSignal, boost::asio::io_context& context = IoPool::shared().context());
    ~SessionTerminator();
    SessionTerminator(const SessionTerminator&) = delete;
    SessionTerminator& operator=(const SessionTerminator&) = delete;

    // While armed, the signals no longer kill the process: the first one delivered, of any
    // armed number, reaches onSignal; every later one is swallowed.
    void arm(const std::vector<int>& signals);
    // Stops listening and gives the signals back their default action.
    void disarm();

    const SerialQueue& queue() const noexcept { return queue_; }

    // 2 "Ctrl-C", 15 "arrêt du programme", otherwise "signal " and the number.
    static std::string name(int signal);

  private:
    struct Token {};

  public:
    SessionTerminator(Token, OnSignal onSignal, boost::asio::io_context& context);

  private:
    void deliver(int signal);

    const OnSignal onSignal_;
    SerialQueue queue_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<boost::asio::signal_set>> sources_;
    std::vector<int> armed_;
    bool alreadyFired_ = false;
};

}  // namespace vazodizovo
