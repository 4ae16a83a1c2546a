#pragma once
// The technician's console as the relay serves it: the files of one directory, read once at
// start into memory, so that a request path can only ever name one of them ("/" is index.html).
// Every answer carries a strict Content Security Policy: scripts and styles from this relay
// only, nothing inline, connections only back to it.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vazodizovo::dev {

struct StaticFile {
    std::string contentType;
    std::string body;
};

class StaticFiles {
  public:
    StaticFiles() = default;
    // Reads every regular file under `dir` (hidden names skipped); throws std::runtime_error
    // when the directory cannot be read.
    static StaticFiles load(const std::filesystem::path& dir);

    // The file for a request path (query already removed), or nullptr.
    const StaticFile* find(std::string_view path) const;
    bool empty() const { return files_.empty(); }

    // Headers every page answer carries.
    static const std::vector<std::pair<std::string, std::string>>& securityHeaders();

  private:
    std::map<std::string, StaticFile, std::less<>> files_;  // "/index.html" -> file
};

}  // namespace vazodizovo::dev
