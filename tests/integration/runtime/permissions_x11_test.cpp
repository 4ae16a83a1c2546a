// The X11 permission probe against real servers: a plain Xvfb grants both, one without XTEST
// denies input injection, and an untrusted client of a server with SECURITY cannot read the
// root window.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/runtime/permissions.hpp"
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

TEST(PermissionsX11, UntrustedClientCannotReadTheScreen) {
    test::Xvfb x(test::Xvfb::Options{.extraArgs = {"+extension", "SECURITY"}});
    const auto dir =
        std::filesystem::temp_directory_path() / ("ovane-untrusted-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto authority = (dir / "Xauthority").string();
    // Ask the server for an untrusted cookie, kept in a file of our own.
    const std::string command = "xauth -q -f '" + authority + "' generate '" + x.display() +
                                "' . untrusted timeout 120 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const char* previous = std::getenv("XAUTHORITY");
    const std::string saved = previous ? previous : "";
    ::setenv("XAUTHORITY", authority.c_str(), 1);

    // The cookie does let the client in: the refusal below is the server's, not a failed
    // connection.
    xcb_connection_t* untrusted = xcb_connect(x.display().c_str(), nullptr);
    const bool connected = xcb_connection_has_error(untrusted) == 0;
    xcb_disconnect(untrusted);
    Permissions permissions(makeX11PermissionProbe(x.display()));
    const auto status = permissions.status();

    if (previous) {
        ::setenv("XAUTHORITY", saved.c_str(), 1);
    } else {
        ::unsetenv("XAUTHORITY");
    }
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(status.screenRecording);
    EXPECT_FALSE(status.allGranted());
    // A trusted client of the same server still reads it.
    EXPECT_TRUE(Permissions(makeX11PermissionProbe(x.display())).hasScreenRecording());
}

TEST(PermissionsX11, NoDisplayGrantsNothing) {
    Permissions permissions(makeX11PermissionProbe("not-a-display"));
    EXPECT_EQ(permissions.status(), (Permissions::Status{false, false}));
    EXPECT_FALSE(permissions.requestScreenRecording());
}

}  // namespace
}  // namespace vazodizovo
