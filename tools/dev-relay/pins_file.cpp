/*
 * Reads and writes the pins file as one JSON object per line, holding host_id, a base64url
 * identity, force_allowed and name. load checks each line the way --pin is checked: a UUID host id
 * and an identity of exactly identityLength bytes. save writes every pin to a temporary file
 * beside the target, syncs it, and renames it over the target.
 */
#include "tools/dev-relay/pins_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/identity/host_wire.hpp"
#include "core/protocol/json_fields.hpp"
#include "core/support/base64url.hpp"

namespace vazodizovo::dev {

namespace {

EnrolledPin readPin(const std::string& line) {
    EnrolledPin pin;
    // A host id that is not a UUID, or a key of the wrong length, throws here; load then adds the
    // file name and line number to the error.
    ProtoJSON::decodeWith(asBytes(line), [&pin](const JSONIn& value) {
        jsonfields::ObjectReader in(value, "");
        pin.hostID = in.string("host_id");
        HostWire::rawUUID(pin.hostID, "host_id");
        pin.identity =
            HostWire::decodeExact(in.string("identity"), HostWire::identityLength, "identity");
        pin.forceAllowed = in.boolean("force_allowed");
        pin.name = in.string("name");
    });
    return pin;
}

std::string lineOf(const EnrolledPin& pin) {
    JSONOut out = JSONOut::object();
    out["host_id"] = pin.hostID;
    out["identity"] = base64url::encode(pin.identity);
    out["force_allowed"] = pin.forceAllowed;
    out["name"] = pin.name;
    // Each pin ends with a newline, so load's getline reads back exactly one pin per line.
    return std::string(asChars(ProtoJSON::dump(out))) + "\n";
}

[[noreturn]] void failWrite(const std::filesystem::path& path, const char* what) {
    // The message appends strerror(errno), describing the last failed system call.
    throw std::runtime_error("fichier d'épingles " + path.string() + " : " + what + " : " +
                             std::strerror(errno));
}

}  // namespace

std::vector<EnrolledPin> PinsFile::load() const {
    std::ifstream in(path_);
    if (!in) {
        std::error_code error;
        // An empty list is returned only when the file surely does not exist; if exists() itself
        // reports an error, load throws instead.
        if (!std::filesystem::exists(path_, error) && !error) {
            return {};
        }
        throw std::runtime_error("fichier d'épingles " + path_.string() + " illisible");
    }
    std::vector<EnrolledPin> pins;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Lines holding only spaces, tabs or CR are skipped but still counted, so the reported
        // line numbers match the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        try {
            pins.push_back(readPin(line));
        } catch (const std::exception& e) {
            throw std::runtime_error("fichier d'épingles " + path_.string() + ", ligne " +
                                     std::to_string(number) + " : " + e.what());
        }
    }
    // bad() separates a real read error from the normal end of file that stops getline.
    if (in.bad()) {
        throw std::runtime_error("fichier d'épingles " + path_.string() + " illisible");
    }
    return pins;
}

void PinsFile::save(const std::vector<EnrolledPin>& pins) const {
    std::string text;
    for (const auto& pin : pins) {
        text += lineOf(pin);
    }
    // Written beside the file, then renamed over it.
    std::string temporary = path_.string() + ".XXXXXX";
    // mkstemp replaces XXXXXX with a unique suffix and creates the file in the target's directory,
    // so the later rename stays on one filesystem.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        failWrite(path_, "création impossible");
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        // An interrupted write is retried. A zero return counts as failure, so the loop cannot
        // spin forever.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            failWrite(path_, "écriture impossible");
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so a crash leaves either the old file or the complete
    // new one. If sync or close fails, the temporary file is removed and the old file is left as
    // it was.
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced) {
        ::unlink(temporary.c_str());
        failWrite(path_, "écriture impossible");
    }
    // rename replaces the old file in one step; if it fails, the temporary file is removed.
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        failWrite(path_, "remplacement impossible");
    }
}

}  // namespace vazodizovo::dev
