#pragma once
// One binary WebSocket message handed to a transport: a plain byte vector (HELLO, pings) or a
// sealed message that the cipher wrote once into a buffer never zero-filled. Either way the
// bytes are moved, never copied, from the send path to the socket, which keeps them until the
// write completes.
#include <cstdint>
#include <utility>
#include <variant>

#include "core/crypto/sealed_message.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

class OutboundMessage {
  public:
    OutboundMessage() = default;
    // Implicit: any byte vector is a message.
    OutboundMessage(Bytes bytes) : storage_(std::move(bytes)) {}            // NOLINT
    OutboundMessage(SealedMessage sealed) : storage_(std::move(sealed)) {}  // NOLINT

    const std::uint8_t* data() const {
        return std::visit([](const auto& s) -> const std::uint8_t* { return s.data(); }, storage_);
    }
    std::size_t size() const {
        return std::visit([](const auto& s) { return s.size(); }, storage_);
    }
    ByteView view() const { return {data(), size()}; }

    // The bytes as a vector: moved out when they are one, copied otherwise (tests, doubles).
    Bytes takeBytes() && {
        if (auto* bytes = std::get_if<Bytes>(&storage_)) {
            return std::move(*bytes);
        }
        return std::get<SealedMessage>(storage_).toBytes();
    }

  private:
    std::variant<Bytes, SealedMessage> storage_;
};

}  // namespace vazodizovo
