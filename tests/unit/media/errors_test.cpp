/*
 * Checks the fixed French texts that the media errors give through description() and what(), and
 * that CaptureError and EncoderError compare equal only for the same case and value.
 * MediaUnavailable is checked for its case, its client message and its technical detail, which
 * puts a prefix naming the stage before the cause's text. Also checks that the cause survives an
 * exception_ptr round trip, that MediaStart tells started from failed, and how DisplayInfo names
 * displays.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/media/capture_error.hpp"
#include "core/media/display_info.hpp"
#include "core/media/encoder_error.hpp"
#include "core/media/media_unavailable.hpp"

namespace vazodizovo {
namespace {

TEST(MediaErrors, DescriptionsAreTheFixedFrenchTexts) {
    struct Case {
        Error error;
        const char* text;
    };
    const Case cases[] = {
        {CaptureError::unknownDisplay(3), "écran inconnu : 3"},
        {CaptureError::streamFailed("connexion rompue"),
         "flux de capture en échec : connexion rompue"},
        {CaptureError::screenRecordingDenied(),
         "autorisation « Enregistrement de l'écran » refusée ou non accordée"},
        {CaptureError::noDisplay(), "aucun écran partageable"},
        {EncoderError::sessionCreation(-12902),
         "création de la session VideoToolbox refusée (-12902)"},
        {EncoderError::encodeFailed(-1), "encodage en échec (-1)"},
        {EncoderError::unsupportedNALLengthSize(2),
         "préfixe de longueur NAL de 2 octets : le protocole en attend 4"},
        {EncoderError::noFormatDescription(), "échantillon sans description de format"},
        {EncoderError::avccUnavailable(), "boîte avcC introuvable"},
    };
    for (const auto& c : cases) {
        // description() and what() must give the same text.
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(MediaErrors, CasesAndValuesCompare) {
    EXPECT_EQ(CaptureError::unknownDisplay(2), CaptureError::unknownDisplay(2));
    // Same case with a different value is not equal.
    EXPECT_FALSE(CaptureError::unknownDisplay(2) == CaptureError::unknownDisplay(1));
    EXPECT_EQ(CaptureError::streamFailed("x").kind(), CaptureError::Case::streamFailed);
    EXPECT_EQ(CaptureError::streamFailed("x").text(), "x");
    EXPECT_EQ(EncoderError::unsupportedNALLengthSize(2).value(), 2);
    // Same value with a different case is not equal either.
    EXPECT_FALSE(EncoderError::encodeFailed(1) == EncoderError::sessionCreation(1));
}

TEST(MediaUnavailable, TextsForEachCase) {
    const std::string encoderText =
        "Votre Mac n'a pas réussi à préparer l'image de votre écran, la séance est arrêtée. "
        "Redémarrez votre Mac, puis rappelez votre interlocuteur pour recommencer.";
    const std::string captureText =
        "Votre Mac n'a pas réussi à filmer votre écran, la séance est arrêtée. Ouvrez le menu "
        "Pomme > Réglages Système > Confidentialité et sécurité > Enregistrement de l'écran, "
        "vérifiez qu'OVANE Vozada y est bien coché, puis rappelez votre interlocuteur pour "
        "recommencer.";
    const std::string formatText =
        "L'image de votre écran n'arrive pas dans un format que votre interlocuteur peut "
        "afficher, la séance est arrêtée. Redémarrez votre Mac, puis rappelez-le pour "
        "recommencer.";
    struct Case {
        MediaUnavailable error;
        MediaUnavailable::Case kind;
        std::string client;
        std::string detail;
    };
    // The client message is one fixed text per case; the technical detail joins the stage's prefix
    // and the cause's text with " : ".
    const Case cases[] = {
        {MediaUnavailable::encoder(std::make_exception_ptr(EncoderError::sessionCreation(-1))),
         MediaUnavailable::Case::encoder, encoderText,
         "encodeur indisponible : création de la session VideoToolbox refusée (-1)"},
        {MediaUnavailable::capture(std::make_exception_ptr(CaptureError::noDisplay())),
         MediaUnavailable::Case::capture, captureText,
         "démarrage de la capture : aucun écran partageable"},
        // Errors from outside the library render as their what().
        {MediaUnavailable::capture(std::make_exception_ptr(std::runtime_error("boom"))),
         MediaUnavailable::Case::capture, captureText, "démarrage de la capture : boom"},
        {MediaUnavailable::format(EncoderError::unsupportedNALLengthSize(2)),
         MediaUnavailable::Case::format, formatText,
         "format inexploitable : préfixe de longueur NAL de 2 octets : le protocole en attend 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.clientMessage(), c.client);
        // The flag passed to clientMessage changes nothing for these cases.
        EXPECT_EQ(c.error.clientMessage(true), c.client);
        EXPECT_EQ(c.error.clientMessage(false), c.client);
        EXPECT_EQ(c.error.technicalDetail(), c.detail);
        // Read through the base ClientReadableError, technicalDetail gives the same text.
        const ClientReadableError& readable = c.error;
        EXPECT_EQ(readable.technicalDetail(), c.detail);
    }
}

TEST(MediaUnavailable, KeepsItsCauseAcrossThreadsAsExceptionPtr) {
    auto reason = MediaUnavailable::format(EncoderError::avccUnavailable());
    ErrorPtr p = std::make_exception_ptr(reason);
    // Rethrown from the exception_ptr, the error is still caught as a ClientReadableError with its
    // full detail, and cause() rethrows the original EncoderError unchanged.
    try {
        std::rethrow_exception(p);
    } catch (const ClientReadableError& e) {
        EXPECT_EQ(e.technicalDetail(), "format inexploitable : boîte avcC introuvable");
    }
    try {
        std::rethrow_exception(reason.cause());
    } catch (const EncoderError& e) {
        EXPECT_EQ(e, EncoderError::avccUnavailable());
    }
    EXPECT_TRUE(MediaStart::started().isStarted());
    // A failed MediaStart carries the MediaUnavailable it was given, so its case can be read back.
    auto failed = MediaStart::failed(reason);
    ASSERT_FALSE(failed.isStarted());
    EXPECT_EQ(failed.unavailable->kind(), MediaUnavailable::Case::format);
}

TEST(DisplayInfo, NamesCountEveryDisplay) {
    struct Case {
        int id;
        bool builtIn;
        const char* name;
    };
    const Case cases[] = {
        {0, true, "Écran intégré"}, {1, false, "Écran externe 2"},  {0, false, "Écran externe 1"},
        {1, true, "Écran intégré"}, {9, false, "Écran externe 10"},
    };
    // A built-in display is named without a number whatever its id; an external one is numbered id
    // + 1, so ids 0, 1 and 9 give 1, 2 and 10.
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayInfo::nameFor(c.id, c.builtIn), c.name) << c.id;
    }
}

}  // namespace
}  // namespace vazodizovo
