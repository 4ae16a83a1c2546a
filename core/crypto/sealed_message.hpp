#pragma once
// One whole WebSocket message of a sealed frame (8-byte header, then the sealed payload) in a
// buffer allocated once at its final size and written once by the cipher. Unlike a Bytes of
// the same size it is not zero-filled first, which would cost a sixth of the encryption time
// on a 4 MiB video frame. Move-only; hand data() and size() to the socket.
#include <cstdint>
#include <memory>

#include "core/support/bytes.hpp"

namespace vazodizovo {

class SealedMessage {
  public:
    SealedMessage() = default;
    // `size` bytes whose content is left for the caller to write.
    explicit SealedMessage(std::size_t size)
        : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    ByteView view() const { return {data_.get(), size_}; }
    // A copy, for callers that need a Bytes.
    Bytes toBytes() const { return Bytes(data_.get(), data_.get() + size_); }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace vazodizovo
