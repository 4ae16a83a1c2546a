/*
 * Turns a stored exception pointer into text by rethrowing it: what() for std::exception, a fixed
 * French phrase otherwise.
 */
#include "core/support/error.hpp"

namespace vazodizovo {

std::string describeError(const ErrorPtr& error) {
    if (!error) {
        return "erreur inconnue";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "erreur inconnue";
    }
}

}  // namespace vazodizovo
