#include "core/tunnel/socket_figures.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vazodizovo::socket_figures {

bool limitUnsent(int fd, int bytes) {
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

std::optional<SocketFigures> read(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return std::nullopt;
    }
    // An older kernel gives a shorter structure: the fields past its end stay zero.
    SocketFigures f;
    const std::uint64_t rate = info.tcpi_delivery_rate;
    f.deliveryRate = rate > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(rate);
    f.appLimited = info.tcpi_delivery_rate_app_limited != 0;
    f.rttMicros = info.tcpi_rtt;
    f.minRttMicros = info.tcpi_min_rtt;
    f.unsentBytes = info.tcpi_notsent_bytes;
    // Bytes sent and not yet acknowledged, exactly: what the socket holds less what it has not
    // sent. Unacknowledged segments times the segment size read a whole 64 KiB for one small
    // segment on loopback.
    int held = 0;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0) {
        f.inFlightBytes = std::max(0, held - unsent);
    } else {
        f.inFlightBytes = std::int64_t(info.tcpi_unacked) * std::int64_t(info.tcpi_snd_mss);
    }
    return f;
}

}  // namespace vazodizovo::socket_figures
