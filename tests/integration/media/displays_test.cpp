/*
 * Integration tests for X11 display enumeration against a real Xvfb server: a plain screen becomes
 * one display, RandR monitors become displays in RandR order with their origins, and failures
 * surface as specific CaptureError cases. The error test points XAUTHORITY at a trusted and then
 * an untrusted cookie file, and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/media/capture_error.hpp"
#include "core/media/displays_x11.hpp"
#include "tests/support/xvfb.hpp"

namespace vazodizovo {
namespace {

// A 320x240 screen, so the geometry assertions below can use fixed numbers.
test::Xvfb::Options small() {
    test::Xvfb::Options o;
    o.width = 320;
    o.height = 240;
    return o;
}

// Access control on, and the SECURITY extension that makes untrusted cookies mean something.
test::Xvfb::Options securedSmall() {
    auto o = small();
    o.extraArgs = {"+extension", "SECURITY"};
    o.withAuth = true;
    return o;
}

// Returns the case of the CaptureError that x11Displays throws; if nothing is thrown it records a
// failure and returns a value-initialized Case.
CaptureError::Case enumerationError(const std::string& display) {
    try {
        x11Displays(display);
    } catch (const CaptureError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(X11Displays, OneScreenIsOneExternalDisplay) {
    test::Xvfb x(small());
    auto list = x11Displays(x.display());
    ASSERT_EQ(list.size(), 1u);
    const auto& d = list[0];
    EXPECT_EQ(d.id, 0);
    EXPECT_NE(d.cgDisplayID, 0u);
    EXPECT_EQ(d.pixelWidth, 320);
    EXPECT_EQ(d.pixelHeight, 240);
    EXPECT_EQ(d.pointWidth, 320);
    EXPECT_EQ(d.pointHeight, 240);
    EXPECT_EQ(d.originX, 0);
    EXPECT_EQ(d.originY, 0);
    EXPECT_EQ(d.scale, 1.0);
    EXPECT_EQ(d.name, "Écran externe 1");
}

TEST(X11Displays, MonitorsInRandROrderWithTheirOrigins) {
    test::Xvfb x(small());
    x.setMonitor("left", "200/0x240/0+0+0", "screen");
    // The second monitor is 120x100 at offset 200,40, which list[1] must report.
    x.setMonitor("right", "120/0x100/0+200+40", "none");
    auto list = x11Displays(x.display());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Écran externe 1");
    EXPECT_EQ(list[1].name, "Écran externe 2");
    EXPECT_EQ(list[1].id, 1);
    EXPECT_EQ(list[0].pixelWidth, 200);
    EXPECT_EQ(list[1].pixelWidth, 120);
    EXPECT_EQ(list[1].pixelHeight, 100);
    EXPECT_EQ(list[1].originX, 200);
    EXPECT_EQ(list[1].originY, 40);
    EXPECT_NE(list[0].cgDisplayID, list[1].cgDisplayID);
}

TEST(X11Displays, Errors) {
    // A display number nobody serves.
    EXPECT_EQ(enumerationError(":65000"), CaptureError::Case::noDisplay);
    EXPECT_FALSE(x11ScreenRecordingAllowed(":65000"));

    test::Xvfb x(securedSmall());
    auto untrusted = x.makeUntrustedAuthFile();
    // The value is copied into saved because setenv may invalidate the pointer getenv returned.
    const char* previous = std::getenv("XAUTHORITY");
    std::string saved = previous ? previous : "";
    setenv("XAUTHORITY", x.authFile().c_str(), 1);
    EXPECT_EQ(x11Displays(x.display()).size(), 1u);
    EXPECT_TRUE(x11ScreenRecordingAllowed(x.display()));
    // With the untrusted cookie the server is still reachable, so the error must be
    // screenRecordingDenied rather than noDisplay.
    setenv("XAUTHORITY", untrusted.c_str(), 1);
    EXPECT_EQ(enumerationError(x.display()), CaptureError::Case::screenRecordingDenied);
    EXPECT_FALSE(x11ScreenRecordingAllowed(x.display()));
    if (previous) {
        setenv("XAUTHORITY", saved.c_str(), 1);
    } else {
        unsetenv("XAUTHORITY");
    }
}

}  // namespace
}  // namespace vazodizovo
