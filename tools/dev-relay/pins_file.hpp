#pragma once
// The development relay's pins on disk (--pins-file): the identities enrolled through its
// endpoints, so that a machine enrolled in an earlier run is still recognised. One JSON object a
// line; every change rewrites the whole file through a new file renamed over the old one, so a
// crash leaves the old pins or the new ones, never half a line.
#include <filesystem>
#include <string>
#include <vector>

#include "core/support/bytes.hpp"

namespace vazodizovo::dev {

// An identity registered through the enrolment endpoints.
struct EnrolledPin {
    std::string hostID;
    Bytes identity;  // raw Ed25519 public key
    bool forceAllowed = false;
    std::string name;
    bool operator==(const EnrolledPin&) const = default;
};

class PinsFile {
  public:
    explicit PinsFile(std::filesystem::path path) : path_(std::move(path)) {}

    // A missing file holds no pins. Throws std::runtime_error naming the file and the line for
    // anything else that cannot be read.
    std::vector<EnrolledPin> load() const;
    // Throws std::runtime_error when the pins cannot be written; the file is then unchanged.
    void save(const std::vector<EnrolledPin>& pins) const;

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace vazodizovo::dev
