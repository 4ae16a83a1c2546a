#pragma once
// The support log: short French lines for whoever helps the person, written to the system log
// under the identity "ovane.vaviri", each as "[category] line". One helper so that every part of
// the library words its lines the same way and tests can read them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vazodizovo {

enum class SupportLevel { error, warning, notice };

struct SupportLine {
    SupportLevel level;
    std::string category;  // "trousseau", "plateforme", "capture", ...
    std::string text;
    friend bool operator==(const SupportLine&, const SupportLine&) = default;
};

// Writes one line. Text from outside cannot forge a second line or break the log: invalid UTF-8
// is repaired and control characters (line breaks included) become spaces. Any thread; never
// throws.
void writeSupportLog(SupportLevel level, std::string_view category, std::string_view text) noexcept;

// Tests: while it lives, lines are kept here instead of reaching the system log (the latest
// capture wins; the one before it is put back when this one ends).
class SupportLogCapture {
  public:
    SupportLogCapture();
    ~SupportLogCapture();
    SupportLogCapture(const SupportLogCapture&) = delete;
    SupportLogCapture& operator=(const SupportLogCapture&) = delete;

    std::vector<SupportLine> lines() const;
    // The lines of one category, text only.
    std::vector<std::string> texts(std::string_view category) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<State> previous_;
};

}  // namespace vazodizovo
