#pragma once
// What the technician can do once the screen is shared, as messages encoded by the protocol's
// own encoders, and the small text form scripts and --do use (see main.cpp):
//   pointer move|down|up X Y [buttons=left+right+middle|none]   X, Y in 0…65535
//   pointer scroll X Y DX DY                                    wheel lines
//   key down|up CODE [mods=shift+control+alt+meta]              CODE as "KeyA", "Enter"
//   clipboard TEXT…                                             the rest of the line
//   quality BITRATE FPS
//   display ID
//   keyframe
//   sleep MS
//   wait-pictures N [TIMEOUT_MS]                                decoded pictures in all
#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/protocol/msg_type.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::dev {

// One sealed message for the agent, before sealing.
struct OutgoingMessage {
    MsgType type = MsgType::reqKeyframe;
    Bytes payload;
    friend bool operator==(const OutgoingMessage&, const OutgoingMessage&) = default;
};

OutgoingMessage pointerMessage(const PointerEvent& event);
OutgoingMessage keyMessage(const KeyEvent& event);
OutgoingMessage clipboardMessage(std::string_view text);
OutgoingMessage qualityMessage(const SetQualityPayload& quality);
OutgoingMessage displayMessage(std::uint8_t displayID);
OutgoingMessage keyframeRequest();

struct SleepStep {
    std::chrono::milliseconds duration{0};
    friend bool operator==(const SleepStep&, const SleepStep&) = default;
};

struct WaitPicturesStep {
    std::uint64_t pictures = 0;
    std::chrono::milliseconds timeout{10000};
    friend bool operator==(const WaitPicturesStep&, const WaitPicturesStep&) = default;
};

struct ViewerAction {
    std::string text;  // as written, for reports
    std::variant<OutgoingMessage, SleepStep, WaitPicturesStep> step;
};

// Throws ViewerError::badAction.
ViewerAction parseViewerAction(std::string_view line);
// One action a line; blank lines and lines starting with '#' are skipped. Throws
// ViewerError::badAction naming the line.
std::vector<ViewerAction> parseViewerScript(std::istream& in);

}  // namespace vazodizovo::dev
