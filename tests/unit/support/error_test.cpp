/*
 * Checks that an Error subclass rethrown from a std::exception_ptr keeps its message in both
 * what() and description() and keeps its concrete NetworkError type.
 */
#include "core/support/error.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

TEST(Error, DescriptionIsWhatAndSurvivesExceptionPtr) {
    std::exception_ptr p;
    try {
        throw NetworkError("connexion refusée",
                           std::make_error_code(std::errc::connection_refused));
    } catch (...) {
        p = std::current_exception();
    }
    try {
        std::rethrow_exception(p);
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "connexion refusée");
        EXPECT_EQ(e.description(), "connexion refusée");
        EXPECT_NE(dynamic_cast<const NetworkError*>(&e), nullptr);
    }
}

}  // namespace
}  // namespace vazodizovo
