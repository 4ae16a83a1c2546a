// The X11 permission probe against real servers: a plain Xvfb grants both, one without XTEST
// denies input injection, and an untrusted client of a server with SECURITY cannot read the
// root window.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/runtime/permissions_x11.hpp"
#include "tests/support/xvfb.hpp"

namespace vazodizovo {
namespace {

TEST(PermissionsX11, PlainServerGrantsBoth) {
    test::Xvfb x;
    Permissions permissions(makeX11PermissionProbe(x.display()));
    EXPECT_EQ(permissions.status(), (Permissions::Status{true, true}));
    EXPECT_TRUE(permissions.status().allGranted());
    EXPECT_TRUE(permissions.requestAccessibility(false));
    EXPECT_TRUE(permissions.requestScreenRecording());
    // There is nothing to open on this platform.
    EXPECT_FALSE(permissions.openAccessibilitySettings());
    EXPECT_FALSE(permissions.openScreenRecordingSettings());
}

TEST(PermissionsX11, ServerWithoutXTestDeniesAccessibilityOnly) {
    test::Xvfb x(test::Xvfb::Options{.extraArgs = {"-extension", "XTEST"}});
    Permissions permissions(makeX11PermissionProbe(x.display()));
    const auto status = permissions.status();
    EXPECT_TRUE(status.screenRecording);
    EXPECT_FALSE(status.accessibility);
    EXPECT_FALSE(status.allGranted());
    EXPECT_FALSE(permissions.request(Permissions::Requirement::accessibility));
}

// Probes the display with XAUTHORITY pointing at `authority`; also says whether a client with
// that cookie gets in at all, so that a refusal is known to be the server's.
struct Probed {
    bool connected = false;
    Permissions::Status status;
};

Probed probeWithAuthority(const test::Xvfb& x, const std::string& authority) {
    const char* previous = std::getenv("XAUTHORITY");
    const std::string saved = previous ? previous : "";
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    Probed out;
    xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
    out.connected = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    out.status = Permissions(makeX11PermissionProbe(x.display())).status();
    if (previous) {
        ::setenv("XAUTHORITY", saved.c_str(), 1);
    } else {
        ::unsetenv("XAUTHORITY");
    }
    return out;
}

TEST(PermissionsX11, UntrustedClientCannotReadTheScreen) {
    test::Xvfb x(test::Xvfb::Options{.extraArgs = {"+extension", "SECURITY"}, .withAuth = true});

    const auto trusted = probeWithAuthority(x, x.authFile());
    ASSERT_TRUE(trusted.connected);
    EXPECT_EQ(trusted.status, (Permissions::Status{true, true}));

    const auto untrusted = probeWithAuthority(x, x.makeUntrustedAuthFile());
    ASSERT_TRUE(untrusted.connected);
    EXPECT_FALSE(untrusted.status.screenRecording);
    EXPECT_FALSE(untrusted.status.allGranted());
}

TEST(PermissionsX11, NoDisplayGrantsNothing) {
    Permissions permissions(makeX11PermissionProbe("not-a-display"));
    EXPECT_EQ(permissions.status(), (Permissions::Status{false, false}));
    EXPECT_FALSE(permissions.requestScreenRecording());
}

// The sockets this process holds open.
std::set<std::string> openSockets() {
    std::set<std::string> sockets;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) {
            sockets.insert(target.string());
        }
    }
    return sockets;
}

// Polled once a second for the life of the program: one connection, kept, not two new ones at
// every poll; a server that went away is reached again on a new one.
TEST(PermissionsX11, PollingKeepsOneConnection) {
    auto x = std::make_unique<test::Xvfb>();
    const std::string display = x->display();
    Permissions permissions(makeX11PermissionProbe(display));
    const auto before = openSockets();
    EXPECT_EQ(permissions.status(), (Permissions::Status{true, true}));
    const auto kept = openSockets();
    ASSERT_EQ(kept.size(), before.size() + 1);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(permissions.status(), (Permissions::Status{true, true}));
    }
    EXPECT_EQ(openSockets(), kept);

    x.reset();
    EXPECT_EQ(permissions.status(), (Permissions::Status{false, false}));
    test::Xvfb again;
    if (again.display() == display) {
        EXPECT_EQ(permissions.status(), (Permissions::Status{true, true}));
    }
}

}  // namespace
}  // namespace vazodizovo
