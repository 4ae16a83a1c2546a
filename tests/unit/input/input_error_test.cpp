/*
 * Checks each InputError factory against its kind and French message, and checks that what()
 * returns the same text as description(), so callers may use either one.
 */
#include "core/input/input_error.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

TEST(InputError, FrenchDescriptions) {
    struct Case {
        InputError error;
        InputError::Case kind;
        const char* text;
    };
    const Case cases[] = {
        {InputError::unknownKeyCode("keya"), InputError::Case::unknownKeyCode,
         "touche sans équivalent macOS : keya"},
        {InputError::accessibilityDenied(), InputError::Case::accessibilityDenied,
         "autorisation « Accessibilité » requise pour injecter des événements"},
        {InputError::eventCreationFailed(), InputError::Case::eventCreationFailed,
         "création de l'événement CGEvent refusée"},
        {InputError::secureInputActive(), InputError::Case::secureInputActive,
         "saisie sécurisée active : macOS rejette les frappes synthétisées"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // An empty key name is kept as it is, so the message ends right after the colon and space.
    EXPECT_EQ(InputError::unknownKeyCode("").description(), "touche sans équivalent macOS : ");
    // code() gives back the name exactly as it was passed.
    EXPECT_EQ(InputError::unknownKeyCode("F21").code(), "F21");
}

}  // namespace
}  // namespace vazodizovo
