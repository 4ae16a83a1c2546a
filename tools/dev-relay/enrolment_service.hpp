#pragma once
// The development relay's enrolment endpoints: POST /api/enrolment/complete checks the code
// against the enrolling HELLO of that relay session and the enrolment signature, then pins the
// new identity under a fresh host id; POST /api/enrolment/withdraw undoes a pin. Other answers can
// be scripted for tests. No sockets here: the relay hands each request over.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/bytes.hpp"
#include "tools/dev-relay/pins_file.hpp"

namespace vazodizovo::dev {

struct EnrolmentScript {
    // Answer every completion with this status instead of judging it: 200 and 201 still enrol
    // (and pin); any other status is sent with `completeBody` (302 gets a Location header).
    std::optional<int> completeStatus;
    std::string completeBody;
    // Leave "force_allowed" out of an accepting answer.
    bool omitForceAllowed = false;
    // The status of every withdrawal; 2xx ones remove the pin.
    int withdrawStatus = 204;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class EnrolmentService {
  public:
    static constexpr const char* completePath = "/api/enrolment/complete";
    static constexpr const char* withdrawPath = "/api/enrolment/withdraw";
    static constexpr const char* tenantID = "tenant-dev";
    static constexpr const char* tenantName = "Entreprise de démonstration";

    // A registered identity.
    using Pin = EnrolledPin;

    // Loads the pins kept in `file` and keeps every later change there; throws
    // std::runtime_error for a file that cannot be read. A pin that cannot be written is not
    // granted: the completion is answered 503.
    void usePinsFile(PinsFile file);

    // An agent's enrolling HELLO opened this relay session.
    void enrollingSession(const std::string& sessionID, const std::string& code);

    // One request; `location` is this relay's base URL (for a scripted redirect).
    HttpReply handle(std::string_view method, std::string_view path, std::string_view body,
                     const std::string& location);

    void setScript(EnrolmentScript script);
    std::optional<Pin> pinned(const std::string& hostID) const;
    std::vector<Pin> pins() const;
    int completions() const;
    int withdrawals() const;

  private:
    HttpReply complete(std::string_view body, const std::string& location);
    HttpReply withdraw(std::string_view body);
    // Writes `next` to the pins file, if any; the error's text, or none.
    std::optional<std::string> persist(const std::vector<Pin>& next);

    // One change of the pins at a time, file included (held without `mutex_` while writing).
    std::mutex changeMutex_;
    mutable std::mutex mutex_;
    std::optional<PinsFile> file_;
    EnrolmentScript script_;
    std::vector<std::pair<std::string, std::string>> enrolling_;  // session id, code
    std::vector<Pin> pins_;
    int completions_ = 0;
    int withdrawals_ = 0;
};

}  // namespace vazodizovo::dev

namespace vazodizovo::dev {

inline constexpr const char* enrolmentOptionsUsage =
    "  [--enrolment-status N] [--enrolment-body TEXT] [--enrolment-without-force-allowed] "
    "[--withdraw-status N]";

// Reads one enrolment scripting option of the relay's command line; false when `arg` is not one.
template <class Value>
bool parseEnrolmentOption(const std::string& arg, Value&& value, EnrolmentScript& script) {
    if (arg == "--enrolment-status") {
        script.completeStatus = std::stoi(value());
    } else if (arg == "--enrolment-body") {
        script.completeBody = value();
    } else if (arg == "--enrolment-without-force-allowed") {
        script.omitForceAllowed = true;
    } else if (arg == "--withdraw-status") {
        script.withdrawStatus = std::stoi(value());
    } else {
        return false;
    }
    return true;
}

}  // namespace vazodizovo::dev
