#pragma once
// The two privacy permissions the agent needs: reading the screen and injecting input.
// Nothing is stored: every call asks the platform again, from any thread.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vazodizovo {

// The platform's answers. Implementations are safe to call from any thread.
class PermissionProbe {
  public:
    virtual ~PermissionProbe() = default;
    virtual bool hasScreenRecording() = 0;
    virtual bool hasAccessibility() = 0;
    // Asks for the permission where the platform can ask; returns whether it is granted now.
    virtual bool requestScreenRecording() = 0;
    virtual bool requestAccessibility(bool prompt) = 0;
    // Opens a settings page; false when nothing could open it.
    virtual bool openURL(std::string_view url) = 0;
};

// The probe of the platform backend this process runs (core/support/platform_backend.hpp).
// `display` is an X display name (X11 only); none means $DISPLAY. When no backend can serve
// the session both answers are false.
std::shared_ptr<PermissionProbe> makeSystemPermissionProbe(
    std::optional<std::string> display = std::nullopt);

class Permissions {
  public:
    struct Status {
        bool screenRecording = false;
        bool accessibility = false;
        bool allGranted() const noexcept { return screenRecording && accessibility; }
        bool operator==(const Status&) const = default;
    };

    enum class Requirement { screenRecording, accessibility };
    static constexpr std::array<Requirement, 2> kAllRequirements = {Requirement::screenRecording,
                                                                    Requirement::accessibility};

    static constexpr std::string_view screenRecordingSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr std::string_view accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    static std::string_view rawValue(Requirement requirement) noexcept;
    // Exactly "screenRecording" or "accessibility"; anything else gives no value.
    static std::optional<Requirement> requirementFrom(std::string_view raw) noexcept;
    static std::string_view settingsURL(Requirement requirement) noexcept;

    explicit Permissions(std::shared_ptr<PermissionProbe> probe);
    // Over the platform's probe.
    static Permissions system();

    Status status() const;
    bool hasScreenRecording() const;
    bool hasAccessibility() const;
    bool requestScreenRecording() const;
    // prompt false never shows anything and equals hasAccessibility().
    bool requestAccessibility(bool prompt) const;
    bool openScreenRecordingSettings() const;
    bool openAccessibilitySettings() const;

    bool isGranted(Requirement requirement) const;
    // Screen recording asks for it; accessibility asks with the prompt.
    bool request(Requirement requirement) const;
    bool open(Requirement requirement) const;

  private:
    std::shared_ptr<PermissionProbe> probe_;
};

}  // namespace vazodizovo
