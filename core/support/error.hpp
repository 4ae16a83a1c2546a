#pragma once
// The error model shared by the whole library: every error enumeration is an exception class
// deriving from Error, with its French description fixed at construction so that what() is
// stable and the object can cross threads as std::exception_ptr.
#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace vazodizovo {

class Error : public std::exception {
  public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    std::string description_;
};

// An error that carries its own French sentences for the person and for support.
class ClientReadableError {
  public:
    virtual ~ClientReadableError() = default;
    virtual std::string clientMessage() const { return clientMessage(false); }
    virtual std::string clientMessage(bool enrolled) const = 0;
    virtual std::string technicalDetail() const = 0;
};

// Network and system failures (socket, resolver, TLS, time-outs): one type, so that they
// classify as a lost network.
class NetworkError : public Error {
  public:
    NetworkError(std::string description, std::error_code code = {})
        : Error(std::move(description)), code_(code) {}
    const std::error_code& code() const noexcept { return code_; }

  private:
    std::error_code code_;
};

using ErrorPtr = std::exception_ptr;

// The text of any thrown value: what() for exceptions, "erreur inconnue" for anything else.
std::string describeError(const ErrorPtr& error);

}  // namespace vazodizovo
