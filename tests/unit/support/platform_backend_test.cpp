/*
 * Tests choosePlatformBackend, which picks x11 or gnome from SessionTraits and calls the bus
 * lookup only for a Wayland session with no forced choice, to learn which service is missing. The
 * expectations depend on whether the gnome backend was built. Without it, Wayland falls back to
 * x11 with no lookup, and forcing gnome fails as notBuilt.
 */
#include "core/support/platform_backend.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

struct Case {
    const char* name;
    SessionTraits traits;
    std::string missing;  // what the bus lookup reports
    std::optional<PlatformBackend> expected;
    std::optional<PlatformError::Case> error;
    bool asksBus;
};

TEST(PlatformBackend, ChoiceFromTheSession) {
    const bool gnome = platformBackendBuilt(PlatformBackend::gnome);
    // Without the gnome backend, every Wayland case expects x11 instead.
    const auto wayland = [&](std::optional<PlatformBackend> b) {
        return gnome ? b : std::optional<PlatformBackend>(PlatformBackend::x11);
    };
    // As the row names show, the traits read as forced choice, session type and Wayland display
    // presence.
    const Case cases[] = {
        {"X session", {std::nullopt, "x11", false}, "", PlatformBackend::x11, {}, false},
        {"no session type, no Wayland", {}, "", PlatformBackend::x11, {}, false},
        {"Wayland with the services",
         {std::nullopt, "wayland", false},
         "",
         wayland(PlatformBackend::gnome),
         {},
         gnome},
        {"Wayland display alone",
         {std::nullopt, std::nullopt, true},
         "",
         wayland(PlatformBackend::gnome),
         {},
         gnome},
        {"Wayland without the services",
         {std::nullopt, "wayland", true},
         "org.gnome.Mutter.ScreenCast",
         wayland(std::nullopt),
         gnome ? std::optional(PlatformError::Case::servicesMissing) : std::nullopt,
         gnome},
        {"forced X11 on Wayland", {"x11", "wayland", true}, "x", PlatformBackend::x11, {}, false},
        {"forced GNOME on X",
         {"gnome", "x11", false},
         "x",
         gnome ? std::optional(PlatformBackend::gnome) : std::nullopt,
         gnome ? std::nullopt : std::optional(PlatformError::Case::notBuilt),
         false},
        {"forced nonsense",
         {"wayland", "x11", false},
         "",
         std::nullopt,
         PlatformError::Case::unknownBackend,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // Records whether the bus was asked, so each case can check that the lookup runs only when
        // needed.
        auto lookup = [&] {
            asked = true;
            return c.missing;
        };
        // Each case either returns a backend or throws a PlatformError, and the row states which
        // of the two must happen.
        try {
            auto b = choosePlatformBackend(c.traits, lookup);
            ASSERT_TRUE(c.expected.has_value());
            EXPECT_EQ(b, *c.expected);
        } catch (const PlatformError& e) {
            ASSERT_TRUE(c.error.has_value()) << e.what();
            EXPECT_EQ(e.kind(), *c.error);
        }
        EXPECT_EQ(asked, c.asksBus);
    }
}

TEST(PlatformBackend, TextsNameWhatIsMissing) {
    EXPECT_EQ(PlatformError::servicesMissing("org.gnome.Mutter.ScreenCast").description(),
              "session Wayland sans partage d'écran possible : introuvable sur le bus de "
              "session : org.gnome.Mutter.ScreenCast");
    EXPECT_EQ(PlatformError::unknownBackend("wayland").description(),
              "plateforme inconnue dans OVANE_VAVIRI_BACKEND : « wayland » (x11 ou gnome "
              "attendu)");
}

}  // namespace
}  // namespace vazodizovo
