/*
 * Reads the server-to-client byte stream piece by piece. feed runs a state machine that first
 * skips the HTTP upgrade answer up to its blank line, then gathers each frame head into head_,
 * then counts off the payload. Only close frames have their payload kept, unmasked and at most 125
 * bytes. When the first close frame ends, headComplete and payloadComplete turn it into close_ and
 * the watch stops reading. Bytes may arrive split at any point, because each stage resumes from
 * its own counters on the next feed.
 */
#include "core/tunnel/close_frame_watch.hpp"

#include <algorithm>

namespace vazodizovo {

namespace {
constexpr std::uint8_t kCloseOpcode = 0x8;
constexpr char kHeadEnd[] = "\r\n\r\n";
}  // namespace

void CloseFrameWatch::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && stage_ != Stage::done) {
        switch (stage_) {
            case Stage::httpHead: {
                // The answer to the upgrade has no body: frames start after its blank line.
                char c = static_cast<char>(data[i++]);
                if (c == kHeadEnd[headEndMatched_]) {
                    if (++headEndMatched_ == 4) {
                        stage_ = Stage::frameHead;
                    }
                } else {
                    // A mismatch restarts the match, but a stray '\r' may itself begin the
                    // terminator, so it counts as one byte matched.
                    headEndMatched_ = c == '\r' ? 1 : 0;
                }
                break;
            }
            case Stage::frameHead: {
                // headNeed_ starts at 2. Once both base bytes are in, it grows by the extended
                // length and the mask key: for example, 0xFE in the second byte (masked, length
                // 126) needs 2 + 2 + 4 = 8 bytes.
                std::size_t take = std::min(headNeed_ - headHave_, size - i);
                std::copy_n(data + i, take, head_ + headHave_);
                headHave_ += take;
                i += take;
                if (headHave_ == 2) {
                    std::uint8_t len7 = head_[1] & 0x7F;
                    headNeed_ = 2 +
                                (len7 == 126   ? 2
                                 : len7 == 127 ? 8
                                               : 0) +
                                ((head_[1] & 0x80) != 0 ? 4 : 0);
                }
                if (headHave_ == headNeed_) {
                    headComplete();
                }
                break;
            }
            case Stage::payload: {
                auto take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(payloadLeft_, static_cast<std::uint64_t>(size - i)));
                if (isClose_) {
                    for (std::size_t k = 0; k < take; ++k, ++payloadOffset_) {
                        // Bytes past the control-frame limit are still skipped below but are no
                        // longer stored.
                        if (payloadOffset_ >= maxControlPayload) {
                            break;
                        }
                        std::uint8_t b = data[i + k];
                        if (masked_) {
                            // The mask key is the last four head bytes, applied in turn by payload
                            // position.
                            b ^= head_[headNeed_ - 4 + payloadOffset_ % 4];
                        }
                        closePayload_.push_back(static_cast<char>(b));
                    }
                }
                i += take;
                payloadLeft_ -= take;
                if (payloadLeft_ == 0) {
                    payloadComplete();
                }
                break;
            }
            case Stage::done:
                break;
        }
    }
}

void CloseFrameWatch::headComplete() {
    isClose_ = (head_[0] & 0x0F) == kCloseOpcode;
    masked_ = (head_[1] & 0x80) != 0;
    std::uint8_t len7 = head_[1] & 0x7F;
    std::uint64_t length = len7;
    if (len7 == 126 || len7 == 127) {
        length = 0;
        std::size_t bytes = len7 == 126 ? 2 : 8;
        for (std::size_t k = 0; k < bytes; ++k) {
            // Extended lengths are big-endian.
            length = (length << 8) | head_[2 + k];
        }
    }
    payloadLeft_ = length;
    payloadOffset_ = 0;
    closePayload_.clear();
    stage_ = Stage::payload;
    if (payloadLeft_ == 0) {
        payloadComplete();
    }
}

void CloseFrameWatch::payloadComplete() {
    if (!isClose_) {
        // Any other frame is skipped whole, and the next head is read from scratch.
        headHave_ = 0;
        headNeed_ = 2;
        stage_ = Stage::frameHead;
        return;
    }
    Close close;
    if (closePayload_.size() < 2) {
        close.code = noStatusCode;
    } else {
        // The status is the first two payload bytes, big-endian: 0x0F 0xA1 gives 4001.
        close.code = (static_cast<std::uint8_t>(closePayload_[0]) << 8) |
                     static_cast<std::uint8_t>(closePayload_[1]);
        close.reason = closePayload_.substr(2);
        if (close.code == 0) {
            close.code = noStatusCode;  // 0 would read as "no close received"
        }
    }
    close_ = std::move(close);
    stage_ = Stage::done;
}

}  // namespace vazodizovo
