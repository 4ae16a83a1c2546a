#pragma once
// GNOME's compositor on the session bus: its display configuration, and remote-desktop sessions
// (input, clipboard) with their screen cast of one monitor. One long-lived connection owns the
// sessions: the compositor ends a session when its client's connection goes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/support/unique_fd.hpp"

namespace vazodizovo::dbus {

class BusThread;

inline constexpr const char* kRemoteDesktopService = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kScreenCastService = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kDisplayConfigService = "org.gnome.Mutter.DisplayConfig";

// The compositor's services this backend needs that have no owner on the session bus, named
// and joined by ", "; empty when all answer. Blocking (a short connection of its own).
std::string missingMutterServices();

// One logical monitor showing one physical monitor, in the compositor's coordinates.
struct MutterMonitor {
    std::string connector;
    std::string displayName;
    bool builtIn = false;
    bool primary = false;
    int x = 0, y = 0;                         // logical position
    int logicalWidth = 0, logicalHeight = 0;  // in the layout's coordinates
    int pixelWidth = 0, pixelHeight = 0;      // the current mode, rotated as shown
    double scale = 1.0;
    friend bool operator==(const MutterMonitor&, const MutterMonitor&) = default;
};

// From DisplayConfig.GetCurrentState, in the order of its logical monitors. In the logical
// layout mode positions and sizes are in logical pixels (a scale-2 monitor of 2560×1600 is
// 1280×800); in the physical mode they are device pixels.
struct MutterLayout {
    bool logical = false;
    std::vector<MutterMonitor> monitors;
};
// Blocking; throws DBusError.
MutterLayout mutterLayout();

struct MutterServices {
    int remoteDesktopVersion = 0;
    std::uint32_t deviceTypes = 0;  // 1 keyboard, 2 pointer, 4 touchscreen
    int screenCastVersion = 0;
};
// The services' properties (cheap); nothing when the bus or a service does not answer.
std::optional<MutterServices> mutterServices();

struct MutterSessionHandlers {
    // The session was closed by the compositor (or its connection was lost). Bus thread.
    std::function<void()> closed;
    // The clipboard changed owner: its MIME types, and whether this session owns it. Bus thread.
    std::function<void(std::vector<std::string> mimeTypes, bool ownedBySession)> ownerChanged;
    // Someone reads what this session put on the clipboard: answer with selectionWrite. Bus
    // thread: hand it on, never block.
    std::function<void(std::string mimeType, std::uint32_t serial)> transfer;
};

class MutterDesktop;

// A started remote-desktop session, with the screen cast of one monitor when it records one.
// Input calls are sent in order and not waited for. Thread-safe.
class MutterSession {
  public:
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    // The PipeWire node of the monitor's stream (0 without a screen cast).
    std::uint32_t node() const noexcept { return node_; }
    const std::string& connector() const noexcept { return connector_; }

    // Pointer position in the stream's coordinates (device pixels of the monitor).
    void pointerMotion(double x, double y);
    void pointerButton(int evdevButton, bool pressed);
    // axis 0 vertical, 1 horizontal; positive steps go down / right.
    void pointerAxisDiscrete(std::uint32_t axis, int steps);
    void key(std::uint32_t evdevKeycode, bool pressed);

    // Clipboard (blocking calls; throw DBusError).
    void enableClipboard();
    void setSelection(const std::vector<std::string>& mimeTypes);
    // A descriptor to read the content of one type from.
    UniqueFd selectionRead(const std::string& mimeType);
    // The descriptor to write a transfer's content to; then selectionWriteDone.
    UniqueFd selectionWrite(std::uint32_t serial);
    void selectionWriteDone(std::uint32_t serial, bool success);

    // Ends the session (and its screen cast); waits briefly for the compositor. Idempotent.
    void stop();
    // Whether the compositor still holds the session.
    bool isOpen() const;

  private:
    friend class MutterDesktop;
    struct Core;
    MutterSession(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<Core> core,
                  std::uint32_t node, std::string connector);
    void send(const char* member, std::function<void(void*)> fill);

    std::shared_ptr<MutterDesktop> desktop_;
    std::shared_ptr<Core> core_;
    std::uint32_t node_;
    std::string connector_;
};

// The process's connection to the compositor, shared by its users; it closes (ending every
// session) when the last one lets go.
class MutterDesktop : public std::enable_shared_from_this<MutterDesktop> {
  public:
    // Throws DBusError when the session bus cannot be reached.
    static std::shared_ptr<MutterDesktop> shared();
    ~MutterDesktop();

    struct Record {
        std::string connector;
        bool cursorEmbedded = true;
    };
    // Creates and starts a session: with a record, the screen cast of that monitor is linked
    // to it and this waits for its PipeWire stream. Blocking; throws DBusError.
    std::shared_ptr<MutterSession> startSession(std::optional<Record> record,
                                                MutterSessionHandlers handlers);
    // The latest started session still open that records a monitor: where input goes.
    std::shared_ptr<MutterSession> inputSession();

    const std::shared_ptr<BusThread>& bus() const noexcept { return bus_; }

  private:
    explicit MutterDesktop(std::shared_ptr<BusThread> bus);
    std::shared_ptr<BusThread> bus_;
    std::mutex mutex_;
    std::weak_ptr<MutterSession> input_;
};

}  // namespace vazodizovo::dbus
