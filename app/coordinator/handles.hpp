#pragma once
// What the coordinator needs of one session's runtime and of one enrolment ceremony. The
// production classes are adapted to these in production.cpp; tests drive fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/identity/enrolment_record.hpp"
#include "core/runtime/session_event.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

class RuntimeHandle {
  public:
    virtual ~RuntimeHandle() = default;
    // Receives the four words when a normal operator joins; set before start().
    virtual void setOnConsentRequested(std::function<void(const std::string&)> handler) = 0;
    // May block while connecting; its error is the start failure.
    virtual void start() = 0;
    virtual void confirmFingerprint() = 0;
    // Before consent the words are refused; once sharing was granted or forced it is the stop
    // button and the session closes as stopped from this machine.
    virtual void refuseFingerprint() = 0;
    // Input released, clipboard restored, session ended and closed.
    virtual void terminateForSignal() = 0;
    // False when the time passed first. Never on a pool thread.
    virtual bool waitUntilClosed(std::chrono::milliseconds timeout) = 0;
};

using EventSink = std::function<void(const SessionEvent&)>;
// May block (display server, keychain): the coordinator calls it off the main thread.
using MakeRuntime = std::function<std::shared_ptr<RuntimeHandle>(EventSink)>;

class CeremonyHandle {
  public:
    virtual ~CeremonyHandle() = default;
    // The relay's session code of the ceremony.
    virtual void setOnSession(std::function<void(const std::string& code)> handler) = 0;
    // The four words and the operator's cleaned name.
    virtual void setOnPaired(
        std::function<void(const std::string& words, const std::string& operatorName)> h) = 0;
    // The ceremony's connection ended; the error reads as a failure for the person.
    virtual void setOnClosed(std::function<void(ErrorPtr)> handler) = 0;
    // A support line about a step that failed without failing the enrolment.
    virtual void setOnWarn(std::function<void(const std::string& line)> handler) = 0;
    virtual void start() = 0;
    // Blocks on the service and the keychain; throws the enrolment's failure.
    virtual EnrolmentRecord confirm() = 0;
    virtual void refuse() = 0;
    virtual void cancel() = 0;
};

// (code, host name, force allowed); throws when no ceremony can be made.
using MakeCeremony = std::function<std::shared_ptr<CeremonyHandle>(
    const std::string& code, const std::string& hostName, bool forceAllowed)>;

}  // namespace vazodizovo
