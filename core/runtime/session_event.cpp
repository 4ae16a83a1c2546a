#include "core/runtime/session_event.hpp"

#include "core/runtime/session_ending.hpp"

namespace vazodizovo {

SessionCause sessionCause(const std::exception_ptr& error) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ClientReadableError& readable) {
            // g++ and clang rethrow the stored object itself (no copy), so `readable` lives as
            // long as the exception_ptr that the returned pointer keeps.
            auto holder = std::make_shared<const std::exception_ptr>(error);
            return SessionCause(holder, &readable);
        } catch (...) {
        }
    }
    return std::make_shared<const SessionEnding>(SessionEnding::from(error));
}

}  // namespace vazodizovo
