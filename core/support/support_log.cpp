/*
 * Writes support lines to syslog under the ident ovane.vaviri. While a SupportLogCapture is
 * active, lines go into that capture's buffer instead. Captures stack: each constructor installs
 * its state as current and keeps the previous one, and the destructor restores it. Text is
 * repaired as UTF-8 and control bytes are blanked before it reaches either destination.
 */
#include "core/support/support_log.hpp"

#include <syslog.h>

#include <memory>
#include <mutex>
#include <utility>

#include "core/support/text.hpp"

namespace vazodizovo {

struct SupportLogCapture::State {
    mutable std::mutex lock;
    std::vector<SupportLine> lines;
};

namespace {

std::mutex captureLock;
std::shared_ptr<SupportLogCapture::State> currentCapture;

std::string cleaned(std::string_view raw) {
    std::string out = text::repairUTF8(raw);
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        // Control bytes, newlines and tabs included, become spaces so that one call yields one log
        // line.
        if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

int priority(SupportLevel level) {
    switch (level) {
        case SupportLevel::error:
            return LOG_ERR;
        case SupportLevel::warning:
            return LOG_WARNING;
        case SupportLevel::notice:
            return LOG_NOTICE;
    }
    return LOG_NOTICE;
}

}  // namespace

void writeSupportLog(SupportLevel level, std::string_view category,
                     std::string_view text) noexcept {
    try {
        SupportLine line{level, cleaned(category), cleaned(text)};
        std::shared_ptr<SupportLogCapture::State> capture;
        {
            std::lock_guard lock(captureLock);
            // Copying the shared pointer under the global lock keeps the capture's state alive
            // after the lock is released, even if its owner is destroyed meanwhile.
            capture = currentCapture;
        }
        if (capture) {
            std::lock_guard lock(capture->lock);
            capture->lines.push_back(std::move(line));
            return;
        }
        static std::once_flag opened;
        std::call_once(opened, [] { ::openlog("ovane.vaviri", LOG_PID, LOG_USER); });
        ::syslog(priority(level), "[%s] %s", line.category.c_str(), line.text.c_str());
    } catch (...) {
        // Out of memory while wording a diagnostic: the line is lost, nothing else.
    }
}

SupportLogCapture::SupportLogCapture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(captureLock);
    previous_ = std::exchange(currentCapture, state_);
}

SupportLogCapture::~SupportLogCapture() {
    std::lock_guard lock(captureLock);
    // Restores only while this capture is still current; if captures end out of order, the newer
    // one stays installed.
    if (currentCapture == state_) {
        currentCapture = previous_;
    }
}

std::vector<SupportLine> SupportLogCapture::lines() const {
    std::lock_guard lock(state_->lock);
    return state_->lines;
}

std::vector<std::string> SupportLogCapture::texts(std::string_view category) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
        if (line.category == category) {
            out.push_back(std::move(line.text));
        }
    }
    return out;
}

}  // namespace vazodizovo
