/*
 * Runs a test viewer against the relay. start opens the viewer endpoint, sends an anonymous HELLO
 * and keeps a receive loop armed; a PEER frame then yields the session keys and fingerprint words.
 * Encrypted frames from the agent are opened and counted, and media configuration and video
 * payloads are queued for a decoding thread that builds pictures with an H.264 decoder. Each state
 * change happens under `mutex_` and wakes `changed_`, on which the wait methods block. close, or
 * the destructor, stops the decoding thread and cancels the transport.
 */
#include "tools/dev-viewer/dev_viewer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/crypto/fingerprint_words.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/support/base64url.hpp"
#include "core/support/serial_queue.hpp"
#include "core/support/text.hpp"
#include "core/support/url.hpp"
#include "core/tunnel/websocket_transport.hpp"
#include "tools/dev-viewer/png_file.hpp"
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo::dev {

// For example, an agent URL whose path is "/pre/ws/agent" gives a base ending in "/pre" and the
// viewer path "/pre/ws/viewer"; a URL that cannot be parsed is used whole as the base.
std::string DevViewer::viewerUrl(const ViewerOptions& o) {
    // The viewers' endpoint beside the agents' (under the same prefix, if any).
    std::string base = o.relayUrl;
    if (auto parsed = Url::parse(o.relayUrl)) {
        const auto at = parsed->path.rfind("/ws/agent");
        base = parsed->scheme + "://" + parsed->authority +
               (at == std::string::npos ? std::string() : parsed->path.substr(0, at));
    }
    // The host id is sent only when no code was given; otherwise `code` is sent, even when it is
    // empty.
    std::string url = base + "/ws/viewer?" +
                      (o.code.empty() && !o.host.empty() ? "host=" + text::percentEncoded(o.host)
                                                         : "code=" + text::percentEncoded(o.code)) +
                      "&operator=" + text::percentEncoded(o.operatorName);
    if (o.forced) {
        url += "&forced=1";
        if (!o.reason.empty()) {
            url += "&reason=" + text::percentEncoded(o.reason);
        }
    }
    return url;
}

// Without a factory, WebSocket transports are used.
DevViewer::DevViewer(ViewerOptions options, TransportFactory transports)
    : options_(std::move(options)),
      transports_(transports ? std::move(transports) : WebSocketTransport::factory()) {}

// The destructor body runs before any member is destroyed, so joining the decoding thread here
// ends it while the members it uses still exist.
DevViewer::~DevViewer() {
    stopDecoding();
    if (transport_) {
        transport_->cancel(false);
    }
}

// Receiving and pinging lock a weak_from_this, so a viewer not owned by a shared_ptr handles no
// frame and sends no ping. The HELLO carrying the viewer's public key is sent before the first
// receive is armed.
void DevViewer::start() {
    // Decoding has a thread of its own: a slow picture never holds up the socket, nor the shared
    // pool an agent in the same process uses. It only touches members, and is joined on close.
    decodeThread_ = std::thread([this] { decodeLoop(); });
    transport_ = transports_(viewerUrl(options_));
    transport_->resume();
    auto hello = HelloPayload::make(HelloPayload::Anonymous{}, keypair_.publicKeyBase64URL(), {});
    hello.platform = "viewer";
    sendRaw(Frame(MsgType::hello, 0, ProtoJSON::encode(hello)).encode());
    armReceive();
    if (options_.pingEvery.count() > 0) {
        schedulePing();
    }
}

void DevViewer::schedulePing() {
    // A queue of its own, dropped with the viewer.
    auto queue = std::make_shared<SerialQueue>("ovane.dev.viewer.ping");
    pinger_ = queue;
    std::weak_ptr<DevViewer> weak = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = queue;
    // The pending timer owns the tick; the tick only sees itself weakly, or the two would keep
    // each other (and the viewer's memory) alive for ever.
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakTick = tick;
    *tick = [weak, weakQueue, weakTick, every = options_.pingEvery] {
        auto self = weak.lock();
        auto q = weakQueue.lock();
        if (!self || !q || self->isClosed()) {
            return;
        }
        // Each ping takes the next echo number, and its send time is kept so that the matching
        // pong gives a round trip.
        std::uint64_t echo;
        {
            std::lock_guard lock(self->mutex_);
            echo = self->nextEcho_++;
            self->pings_[echo] = std::chrono::steady_clock::now();
        }
        self->sendRaw(Heartbeat::ping(echo).encode());
        // The call queued next re-owns the tick. A tick that finds the viewer closed or gone
        // schedules nothing, which ends the chain.
        if (auto again = weakTick.lock()) {
            q->after(every, [again] { (*again)(); });
        }
    };
    queue->after(options_.pingEvery, [tick] { (*tick)(); });
}

// The closed flag is set and waiters are woken before the decoding thread is stopped and the
// transport cancelled.
void DevViewer::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    stopDecoding();
    if (transport_) {
        transport_->cancel(false);
    }
}

void DevViewer::sendRaw(Bytes message) {
    transport_->send(std::move(message), [](ErrorPtr) {});
}

// Each handled message re-arms the next receive, so one receive is pending at a time until an
// error ends the loop.
void DevViewer::armReceive() {
    std::weak_ptr<DevViewer> weak = weak_from_this();
    transport_->receive([weak](ErrorPtr error, TunnelInbound inbound) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // A close code from the relay is always recorded. Otherwise the error counts as a link
        // error only if the viewer was not already closed, so a local close() leaves no link
        // error.
        if (error) {
            {
                std::lock_guard lock(self->mutex_);
                bool closedHere = std::exchange(self->closed_, true);
                if (int code = self->transport_->closeCode()) {
                    self->stats_.closeCode = code;
                } else if (!closedHere) {
                    self->stats_.linkError = describeError(error);
                }
            }
            self->changed_.notify_all();
            return;
        }
        if (inbound.kind == TunnelInbound::Kind::binary) {
            self->onMessage(inbound.data);
        }
        self->armReceive();
    });
}

void DevViewer::onMessage(const Bytes& bytes) {
    Frame frame;
    try {
        frame = Frame::decode(bytes);
    } catch (...) {
        std::lock_guard lock(mutex_);
        ++stats_.sealedErrors;
        return;
    }
    // PEER carries the agent's key. The keys are derived with the session id and the fingerprint
    // words are published; an unreadable key or a failed derivation closes the viewer.
    if (frame.msgType == MsgType::peer) {
        try {
            auto peer = ProtoJSON::decode<PeerPayload>(frame.payload);
            auto key = base64url::decode(peer.pubkey);
            if (!key) {
                throw std::runtime_error("clé de l'agent illisible");
            }
            auto keys = keypair_.derive(*key, std::string_view(peer.sessionID));
            auto phrase = keys->fingerprint();
            {
                std::lock_guard lock(mutex_);
                keys_ = keys;
                words_ = phrase;
            }
            changed_.notify_all();
        } catch (...) {
            close();
        }
        return;
    }
    if (frame.msgType == MsgType::ping) {
        // A ping shorter than 8 bytes carries no echo and is ignored; a ping from the other side
        // is answered with a pong.
        if (frame.payload.size() < 8) {
            return;
        }
        auto echo = Heartbeat::echo(frame);
        if (!Heartbeat::isPong(frame)) {
            sendRaw(Heartbeat::pong(echo).encode());
            return;
        }
        std::lock_guard lock(mutex_);
        // A pong whose echo was never sent, or was already matched, is ignored. The mean is
        // updated incrementally: a mean of 10 ms over 2 samples and a new 40 ms give (10·2 + 40) /
        // 3 = 20 ms.
        if (auto it = pings_.find(echo); it != pings_.end()) {
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                  it->second)
                            .count();
            pings_.erase(it);
            stats_.lastRttMs = ms;
            stats_.meanRttMs = (stats_.meanRttMs * static_cast<double>(stats_.rttSamples) + ms) /
                               static_cast<double>(stats_.rttSamples + 1);
            ++stats_.rttSamples;
        }
        changed_.notify_all();
        return;
    }
    // Any other unencrypted type is ignored.
    if (!isEncrypted(frame.msgType)) {
        return;
    }
    // The keys and the callback are copied under the lock and used outside it, so the callback may
    // call into the viewer.
    std::shared_ptr<SessionKeys> keys;
    std::function<void(MsgType, std::uint8_t, const Bytes&)> callback;
    {
        std::lock_guard lock(mutex_);
        keys = keys_;
        callback = onSecureFrame_;
    }
    Bytes plain;
    try {
        // An encrypted frame that arrives before PEER, or that fails to open in the
        // agent-to-viewer direction, counts as a sealed error.
        if (!keys) {
            throw std::runtime_error("pas de clés");
        }
        plain = keys->openedPayload(frame, Direction::agentToViewer);
    } catch (...) {
        std::lock_guard lock(mutex_);
        ++stats_.sealedErrors;
        changed_.notify_all();
        return;
    }
    {
        // The per-type byte counts use the plaintext size.
        std::lock_guard lock(mutex_);
        auto& t = stats_.byType[std::string(isEncrypted(frame.msgType) ? msgTypeName(frame.msgType)
                                                                       : "other")];
        ++t.frames;
        t.bytes += plain.size();
    }
    changed_.notify_all();
    // Before the viewer's own handling: whoever sees a picture counted has seen its frame.
    if (callback) {
        callback(frame.msgType, frame.flags, plain);
    }
    switch (frame.msgType) {
        case MsgType::mediaConfig:
        case MsgType::video: {
            std::lock_guard lock(mutex_);
            // Once stopDecoding has run, nothing more is queued, so no payload waits for a thread
            // that has ended.
            if (!decodeStop_) {
                toDecode_.emplace_back(frame.msgType, std::move(plain));
            }
            decodeWake_.notify_one();
            break;
        }
        case MsgType::stats:
            onAgentStats(plain);
            break;
        default:
            break;
    }
}

// Items are taken one at a time under the lock and handled outside it, in arrival order. A stop
// request ends the loop even if items are still queued.
void DevViewer::decodeLoop() {
    for (;;) {
        std::pair<MsgType, Bytes> item;
        {
            std::unique_lock lock(mutex_);
            decodeWake_.wait(lock, [this] { return decodeStop_ || !toDecode_.empty(); });
            if (decodeStop_) {
                return;
            }
            item = std::move(toDecode_.front());
            toDecode_.pop_front();
        }
        if (item.first == MsgType::mediaConfig) {
            onMediaConfig(item.second);
        } else {
            onVideo(item.second);
        }
    }
}

void DevViewer::stopDecoding() {
    {
        std::lock_guard lock(mutex_);
        decodeStop_ = true;
        toDecode_.clear();
    }
    decodeWake_.notify_all();
    if (!decodeThread_.joinable()) {
        return;
    }
    // A thread joining itself would throw, so that case detaches the thread instead.
    if (decodeThread_.get_id() == std::this_thread::get_id()) {
        decodeThread_.detach();  // closed from a picture callback: the loop ends on its own
    } else {
        decodeThread_.join();
    }
}

// The old decoder is dropped first. If the new configuration fails to parse or its avcC is not
// valid base64url, later video stays undecodable until the next configuration. The parsed
// configuration, or none, is recorded either way.
void DevViewer::onMediaConfig(const Bytes& plain) {
    std::optional<MediaConfigPayload> config;
    decoder_.reset();
    try {
        config = ProtoJSON::decode<MediaConfigPayload>(plain);
        auto avcc = base64url::decodeStrict(config->avcc);
        if (avcc) {
            decoder_ = std::make_unique<H264Decoder>(*avcc);
        }
    } catch (...) {
        // Without a decoder, the stream's pictures count as undecodable.
    }
    {
        std::lock_guard lock(mutex_);
        ++stats_.mediaConfigs;
        stats_.mediaConfig = std::move(config);
    }
    changed_.notify_all();
}

// Runs on the decoding thread. A sample counts as undecodable when it fails to parse, when there
// is no decoder, or when the decoder yields no picture.
void DevViewer::onVideo(const Bytes& plain) {
    std::optional<DecodedPicture> picture;
    std::optional<double> delayMs;
    std::int64_t capturedMicros = 0;
    try {
        auto sample = VideoSample::decode(plain);
        if (decoder_) {
            picture = decoder_->decode(sample.data);
        }
        // The agent stamps each picture with its steady clock at the capture, in microseconds.
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
        // The delay is measured against this process's steady clock; a stamp of 0, or one later
        // than now, is skipped. For example, now = 5,000,000 µs and a stamp of 4,970,000 µs give
        // 30 ms.
        if (picture && sample.ptsMicros > 0 &&
            sample.ptsMicros <= static_cast<std::uint64_t>(now)) {
            capturedMicros = static_cast<std::int64_t>(sample.ptsMicros);
            delayMs = static_cast<double>(now - capturedMicros) / 1e3;
        }
    } catch (...) {
        picture.reset();
    }
    std::shared_ptr<const DecodedPicture> shared;
    if (picture) {
        shared = std::make_shared<const DecodedPicture>(std::move(*picture));
    }
    // The callback runs first: once the statistics count a picture, it has seen it.
    std::function<void(const DecodedPicture&)> callback;
    {
        std::lock_guard lock(mutex_);
        callback = onPicture_;
    }
    if (callback && shared) {
        callback(*shared);
    }
    {
        std::lock_guard lock(mutex_);
        if (!shared) {
            ++stats_.undecodable;
        } else {
            ++stats_.pictures;
            stats_.keyframes += shared->keyFrame ? 1 : 0;
            stats_.width = shared->width;
            stats_.height = shared->height;
            // Once maxDelays samples are held, delays stop being recorded, but pictures go on
            // being counted.
            if (delayMs && stats_.delaysMs.size() < ViewerStats::maxDelays) {
                stats_.delaysMs.push_back(*delayMs);
                stats_.delaysCapturedMicros.push_back(capturedMicros);
            }
            lastPicture_ = shared;
        }
    }
    changed_.notify_all();
}

// A STATS payload that fails to decode is ignored without being counted. Dropped counts add up
// across payloads, and queue bytes keep the largest value seen.
void DevViewer::onAgentStats(const Bytes& plain) {
    StatsPayload s;
    try {
        s = ProtoJSON::decode<StatsPayload>(plain);
    } catch (...) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++stats_.agentStats;
        stats_.agentDropped += s.dropped;
        stats_.agentQueueBytesMax = std::max(stats_.agentQueueBytesMax, s.queueBytes);
    }
    changed_.notify_all();
}

// Throws until PEER has supplied keys; the message is sealed for the viewer-to-agent direction.
void DevViewer::sendSecure(MsgType type, std::uint8_t flags, ByteView plain) {
    std::shared_ptr<SessionKeys> keys;
    {
        std::lock_guard lock(mutex_);
        keys = keys_;
    }
    if (!keys) {
        throw std::runtime_error("le visualiseur n'a pas encore de clés");
    }
    sendRaw(keys->sealedMessage(type, flags, Direction::viewerToAgent, plain).toBytes());
}

void DevViewer::setOnSecureFrame(std::function<void(MsgType, std::uint8_t, const Bytes&)> f) {
    std::lock_guard lock(mutex_);
    onSecureFrame_ = std::move(f);
}

void DevViewer::setOnPicture(std::function<void(const DecodedPicture&)> f) {
    std::lock_guard lock(mutex_);
    onPicture_ = std::move(f);
}

// Returns as soon as words exist or the viewer closes; after a timeout, or a close before PEER,
// the result is empty.
std::optional<std::string> DevViewer::waitForWords(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return words_.has_value() || closed_; });
    return words_;
}

std::optional<std::string> DevViewer::words() const {
    std::lock_guard lock(mutex_);
    return words_;
}

// The predicate runs under `mutex_` each time `changed_` wakes, so it must not call any viewer
// method that takes the lock.
bool DevViewer::waitUntil(const std::function<bool(const ViewerStats&)>& done,
                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(stats_); });
}

bool DevViewer::waitForPictures(std::uint64_t count, std::chrono::milliseconds timeout) {
    return waitUntil([count](const ViewerStats& s) { return s.pictures >= count; }, timeout);
}

std::shared_ptr<const DecodedPicture> DevViewer::lastPicture() const {
    std::lock_guard lock(mutex_);
    return lastPicture_;
}

void DevViewer::saveLastPicture(const std::string& pngPath) const {
    auto picture = lastPicture();
    if (!picture) {
        throw ViewerError::noPicture();
    }
    savePng(*picture, pngPath);
}

// A message or sleep step returns true once done; a wait step returns false when its pictures do
// not arrive before the timeout.
bool DevViewer::run(const ViewerAction& action) {
    if (const auto* message = std::get_if<OutgoingMessage>(&action.step)) {
        send(*message);
        return true;
    }
    if (const auto* sleep = std::get_if<SleepStep>(&action.step)) {
        std::this_thread::sleep_for(sleep->duration);
        return true;
    }
    const auto& wait = std::get<WaitPicturesStep>(action.step);
    return waitForPictures(wait.pictures, wait.timeout);
}

ViewerStats DevViewer::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool DevViewer::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace vazodizovo::dev
