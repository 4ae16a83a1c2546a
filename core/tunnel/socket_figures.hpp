#pragma once
// The relay socket's own view of the link. Unsent data is kept in our queue rather than the
// kernel's, where it is counted and where a picture can still be dropped before it is encoded.
#include <cstdint>
#include <optional>

namespace vazodizovo {

// What the kernel says about the relay socket (TCP_INFO).
struct SocketFigures {
    // Bytes per second, the kernel's latest sample, and whether we had too little to send then.
    // A sample is of one acknowledgement: behind a shaper that lets small bursts through it
    // reads far above the link, so the rate control does not take it.
    std::int64_t deliveryRate = 0;
    bool appLimited = false;
    std::int64_t rttMicros = 0;      // smoothed round trip
    std::int64_t minRttMicros = 0;   // smallest round trip seen on this connection
    std::int64_t unsentBytes = 0;    // accepted by the socket, not yet sent
    std::int64_t inFlightBytes = 0;  // sent, not yet acknowledged
};

namespace socket_figures {

// Bytes the kernel may hold unsent on the relay socket: enough to keep a fast link busy between
// two writes, small next to a picture on a slow one.
inline constexpr int unsentLimitBytes = 32768;

// Sets TCP_NOTSENT_LOWAT on a connected TCP socket; false when the kernel refuses it (the link
// then works as before, with the kernel's queue unseen).
bool limitUnsent(int fd, int bytes = unsentLimitBytes);

// TCP_INFO read into our figures; empty when it cannot be read (not a TCP socket, closed).
std::optional<SocketFigures> read(int fd);

}  // namespace socket_figures
}  // namespace vazodizovo
