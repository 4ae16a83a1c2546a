/*
 * Serves the enrolment endpoints. enrollingSession records which session and code may enrol.
 * complete() checks a posted completion against those records and the host's attestation, then
 * adds a pin. withdraw() removes a pin whose host id and identity both match. mutex_ guards
 * counters, script, records and pins for short sections, while changeMutex_ serialises whole pin
 * changes so a copy can be saved to the pins file before being installed.
 */
#include "tools/dev-relay/enrolment_service.hpp"

#include <algorithm>

#include "core/crypto/random.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/host_wire.hpp"
#include "core/protocol/json_fields.hpp"

namespace vazodizovo::dev {

namespace {

HttpReply text(int status, std::string body) {
    return {status, std::move(body), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

HttpReply json(int status, const JSONOut& value) {
    auto bytes = ProtoJSON::dump(value);
    return {status, std::string(asChars(bytes)), {{"Content-Type", "application/json"}}};
}

}  // namespace

// A session may be recorded with several codes; a successful completion drops every entry of its
// session.
void EnrolmentService::enrollingSession(const std::string& sessionID, const std::string& code) {
    std::lock_guard lock(mutex_);
    enrolling_.emplace_back(sessionID, code);
}

// The file is read before locking, so a failing load throws and leaves the previous pins and file
// in place.
void EnrolmentService::usePinsFile(PinsFile file) {
    auto loaded = file.load();
    std::lock_guard lock(mutex_);
    pins_ = std::move(loaded);
    file_ = std::move(file);
}

// Yields the save error's text, or nullopt when saved or when no file is set; the file is copied
// so saving runs outside mutex_.
std::optional<std::string> EnrolmentService::persist(const std::vector<Pin>& next) {
    std::optional<PinsFile> file;
    {
        std::lock_guard lock(mutex_);
        file = file_;
    }
    if (!file) {
        return std::nullopt;
    }
    try {
        file->save(next);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void EnrolmentService::setScript(EnrolmentScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::optional<EnrolmentService::Pin> EnrolmentService::pinned(const std::string& hostID) const {
    std::lock_guard lock(mutex_);
    for (const auto& pin : pins_) {
        if (pin.hostID == hostID) {
            return pin;
        }
    }
    return std::nullopt;
}

std::vector<EnrolmentService::Pin> EnrolmentService::pins() const {
    std::lock_guard lock(mutex_);
    return pins_;
}

int EnrolmentService::completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
}

int EnrolmentService::withdrawals() const {
    std::lock_guard lock(mutex_);
    return withdrawals_;
}

HttpReply EnrolmentService::handle(std::string_view method, std::string_view path,
                                   std::string_view body, const std::string& location) {
    if (method != "POST") {
        return text(405, "méthode non prise en charge\n");
    }
    if (path == completePath) {
        return complete(body, location);
    }
    if (path == withdrawPath) {
        return withdraw(body);
    }
    return text(404, "introuvable\n");
}

HttpReply EnrolmentService::complete(std::string_view body, const std::string& location) {
    EnrolmentScript script;
    {
        std::lock_guard lock(mutex_);
        // Counted first, so scripted, malformed and refused requests count too.
        ++completions_;
        script = script_;
    }
    if (script.completeStatus && *script.completeStatus != 200 && *script.completeStatus != 201) {
        HttpReply reply = text(*script.completeStatus, script.completeBody);
        if (*script.completeStatus / 100 == 3) {
            reply.headers.emplace_back("Location", location + "/ailleurs");
        }
        return reply;
    }
    EnrolmentCompletion completion;
    try {
        completion = ProtoJSON::decode<EnrolmentCompletion>(asBytes(body));
    } catch (const std::exception& e) {
        return text(400, std::string("corps illisible : ") + e.what());
    }
    Pin pin;
    try {
        // Wrong lengths or encodings throw and become 400 in the catch below.
        auto identity =
            HostWire::decodeExact(completion.identity, HostWire::identityLength, "identity");
        auto sig = HostWire::decodeExact(completion.sig, HostWire::signatureLength, "sig");
        auto session = HostWire::rawUUID(completion.sessionID, "session_id");
        {
            std::lock_guard lock(mutex_);
            // Session and code must match one record together; the lock is released before
            // verification.
            auto it = std::find_if(enrolling_.begin(), enrolling_.end(), [&](const auto& e) {
                return e.first == completion.sessionID && e.second == completion.code;
            });
            if (it == enrolling_.end()) {
                return text(404, "code ou cérémonie inconnus\n");
            }
        }
        // The code enters verification only as its digest, along with the identity, session,
        // forceAllowed flag and name.
        auto outcome = HostAttestationVerifier::verifyEnrolment(
            HostWire::enrolmentCodeDigest(completion.code), identity, session,
            completion.forceAllowed, completion.name, sig);
        if (outcome != HostAttestationVerifier::Outcome::valid) {
            return text(400, std::string("signature d'enrôlement refusée : ") +
                                 HostAttestationVerifier::name(outcome));
        }
        // The host id is a fresh random UUID, not taken from the request.
        pin = Pin{randomUuid().text(), identity, completion.forceAllowed, completion.name};
    } catch (const std::exception& e) {
        return text(400, e.what());
    }
    // Held across the duplicate check, save and install, so two concurrent completions cannot both
    // pass the check and lose a pin.
    std::lock_guard change(changeMutex_);
    std::vector<Pin> next;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : pins_) {
            // An identity is pinned once: a second completion with the same key gets 409, even
            // with a fresh code.
            if (p.identity == pin.identity) {
                return text(409, "identité déjà enregistrée\n");
            }
        }
        next = pins_;
    }
    next.push_back(pin);
    // Granted only once it is kept: a pin lost at the next start would refuse the host later.
    if (auto failure = persist(next)) {
        return text(503, "épingle non enregistrée : " + *failure + "\n");
    }
    {
        std::lock_guard lock(mutex_);
        // A code serves once.
        std::erase_if(enrolling_, [&](const auto& e) { return e.first == completion.sessionID; });
        pins_ = std::move(next);
    }
    JSONOut answer = JSONOut::object();
    answer["host_id"] = pin.hostID;
    answer["tenant_id"] = tenantID;
    answer["tenant_name"] = tenantName;
    if (!script.omitForceAllowed) {
        answer["force_allowed"] = pin.forceAllowed;
    }
    // A scripted 200 or 201 becomes this success status; with none, 200.
    return json(script.completeStatus.value_or(200), answer);
}

HttpReply EnrolmentService::withdraw(std::string_view body) {
    int status;
    {
        std::lock_guard lock(mutex_);
        ++withdrawals_;
        status = script_.withdrawStatus;
    }
    EnrolmentWithdrawal withdrawal;
    try {
        withdrawal = ProtoJSON::decode<EnrolmentWithdrawal>(asBytes(body));
    } catch (const std::exception& e) {
        return text(400, std::string("corps illisible : ") + e.what());
    }
    // A scripted non-2xx refusal comes after parsing, so a malformed body still gets 400 first.
    if (status / 100 != 2) {
        return text(status, "retrait refusé (scripté)\n");
    }
    Bytes identity;
    try {
        identity = HostWire::decodeExact(withdrawal.identity, HostWire::identityLength, "identity");
    } catch (const std::exception& e) {
        return text(400, e.what());
    }
    std::lock_guard change(changeMutex_);
    std::vector<Pin> next;
    {
        std::lock_guard lock(mutex_);
        next = pins_;
    }
    // Only the key that was pinned may undo its own pin.
    auto removed = std::erase_if(next, [&](const Pin& p) {
        return p.hostID == withdrawal.hostID && p.identity == identity;
    });
    if (removed == 0) {
        return text(404, "poste inconnu\n");
    }
    if (auto failure = persist(next)) {
        return text(503, "retrait non enregistré : " + *failure + "\n");
    }
    std::lock_guard lock(mutex_);
    pins_ = std::move(next);
    // Success carries the scripted 2xx status and an empty body.
    return {status, "", {}};
}

}  // namespace vazodizovo::dev
