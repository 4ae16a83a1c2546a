#pragma once
// Why the media pipeline could not start or stopped, in the person's words.
#include <optional>
#include <string>
#include <variant>

#include "core/media/encoder_error.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

class MediaUnavailable : public Error, public ClientReadableError {
  public:
    enum class Case { encoder, capture, format };

    // The encoder could not be created.
    static MediaUnavailable encoder(ErrorPtr cause);
    // The capture could not start, or its stream failed.
    static MediaUnavailable capture(ErrorPtr cause);
    // The encoded stream cannot be described to the viewer.
    static MediaUnavailable format(const EncoderError& cause);

    Case kind() const noexcept { return case_; }
    // The underlying error (for format, an EncoderError).
    const ErrorPtr& cause() const noexcept { return cause_; }

    using ClientReadableError::clientMessage;
    std::string clientMessage(bool enrolled) const override;
    std::string technicalDetail() const override { return description(); }

  private:
    MediaUnavailable(Case c, std::string detail, ErrorPtr cause)
        : Error(std::move(detail)), case_(c), cause_(std::move(cause)) {}
    Case case_;
    ErrorPtr cause_;
};


// The result of a media start.
struct MediaStart {
    std::optional<MediaUnavailable> unavailable;  // empty: started

    static MediaStart started() { return {}; }
    static MediaStart failed(MediaUnavailable reason) { return {std::move(reason)}; }
    bool isStarted() const noexcept { return !unavailable.has_value(); }
};

}  // namespace vazodizovo
