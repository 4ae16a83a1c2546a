/*
 * Exercises Permissions through a fake probe that the test keeps a shared pointer to, so changing
 * the fake's answers between calls shows whether each query reads the probe afresh. It checks the
 * two-flag status and its all-granted rule, the fixed list of requirements and their
 * exact-spelling names, and the settings pane each requirement maps to. It also checks that only
 * an explicit request prompts, and that opening a pane goes through the probe and reports when it
 * cannot.
 */
#include "core/runtime/permissions.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_permission_probe.hpp"

namespace vazodizovo {
namespace {

using Requirement = Permissions::Requirement;

const std::string kScreenURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
const std::string kAccessibilityURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// One Permissions object serves all four rows, so a status kept from an earlier row would fail a
// later one; allGranted holds only when both flags do.
TEST(Permissions, StatusFollowsEachProbe) {
    struct Row {
        bool screen;
        bool accessibility;
        bool all;
    };
    const Row rows[] = {
        {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    auto probe = std::make_shared<FakePermissionProbe>();
    Permissions permissions(probe);
    for (const auto& row : rows) {
        probe->setScreenRecording(row.screen);
        probe->setAccessibility(row.accessibility);
        const auto status = permissions.status();
        EXPECT_EQ(status, (Permissions::Status{row.screen, row.accessibility}));
        EXPECT_EQ(status.allGranted(), row.all);
        EXPECT_EQ(permissions.isGranted(Requirement::screenRecording), row.screen);
        EXPECT_EQ(permissions.isGranted(Requirement::accessibility), row.accessibility);
    }
    // The counter covers every status and isGranted call above: reading permissions must never
    // show a prompt.
    EXPECT_EQ(probe->prompts(), 0) << "probing never prompts";
}

TEST(Permissions, RequirementsTextsAndURLs) {
    ASSERT_EQ(Permissions::kAllRequirements.size(), 2u);
    EXPECT_EQ(Permissions::kAllRequirements[0], Requirement::screenRecording);
    EXPECT_EQ(Permissions::kAllRequirements[1], Requirement::accessibility);
    EXPECT_EQ(Permissions::requirementFrom("screenRecording"), Requirement::screenRecording);
    EXPECT_EQ(Permissions::requirementFrom("accessibility"), Requirement::accessibility);
    // Names match only when spelled exactly: a different case or the empty string gives no
    // requirement.
    for (const char* raw : {"camera", "Accessibility", "", "screenrecording"}) {
        EXPECT_EQ(Permissions::requirementFrom(raw), std::nullopt) << raw;
    }
    // Dereferencing is sound here because the row above shows this name parses.
    EXPECT_EQ(Permissions::settingsURL(*Permissions::requirementFrom("accessibility")),
              kAccessibilityURL);
    EXPECT_EQ(Permissions::settingsURL(Requirement::screenRecording), kScreenURL);
    EXPECT_EQ(Permissions::accessibilitySettingsURL, kAccessibilityURL);
    EXPECT_EQ(Permissions::screenRecordingSettingsURL, kScreenURL);
}

TEST(Permissions, RequestsPromptOnlyWhenAsked) {
    auto probe = std::make_shared<FakePermissionProbe>();
    Permissions permissions(probe);
    probe->setPromptGrants(true);

    // With false no prompt is shown, even though the fake would grant one, so the answer is the
    // current state, which is not yet granted.
    EXPECT_FALSE(permissions.requestAccessibility(false));
    EXPECT_EQ(probe->prompts(), 0);
    EXPECT_EQ(permissions.requestAccessibility(false), permissions.hasAccessibility());

    // Each request prompts once and, with prompts granting, returns true; after both, the status
    // reports everything granted.
    EXPECT_TRUE(permissions.request(Requirement::accessibility));
    EXPECT_EQ(probe->prompts(), 1);
    EXPECT_TRUE(permissions.request(Requirement::screenRecording));
    EXPECT_EQ(probe->prompts(), 2);
    EXPECT_TRUE(permissions.status().allGranted());
}

TEST(Permissions, OpensTheMatchingPane) {
    auto probe = std::make_shared<FakePermissionProbe>();
    Permissions permissions(probe);
    EXPECT_TRUE(permissions.openScreenRecordingSettings());
    EXPECT_TRUE(permissions.open(Requirement::accessibility));
    // The probe records URLs in call order, and the named form and the requirement-taking form
    // both reach it.
    EXPECT_EQ(probe->openedURLs(), (std::vector<std::string>{kScreenURL, kAccessibilityURL}));
    probe->setCanOpenURLs(false);
    EXPECT_FALSE(permissions.openAccessibilitySettings());
}

}  // namespace
}  // namespace vazodizovo
