/*
 * Walks the console directory once, skips hidden entries, and keeps every regular file in memory
 * under its URL path, with a content type taken from its extension. find only looks paths up in
 * that map, and securityHeaders returns the fixed headers for page answers.
 */
#include "tools/dev-relay/static_files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vazodizovo::dev {

namespace {

std::string contentTypeOf(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    // The extension is matched exactly, so ".HTML", an unknown extension or no extension gets
    // application/octet-stream.
    auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

StaticFiles StaticFiles::load(const std::filesystem::path& dir) {
    StaticFiles files;
    std::error_code ec;
    // The error-code forms are used so that a directory that cannot be opened, or that fails
    // during the walk, throws runtime_error with its path.
    std::filesystem::recursive_directory_iterator it(dir, ec), end;
    if (ec) {
        throw std::runtime_error("console illisible : " + dir.string() + " : " + ec.message());
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            throw std::runtime_error("console illisible : " + dir.string() + " : " + ec.message());
        }
        auto name = it->path().filename().string();
        // A hidden directory is neither served nor descended into.
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!it->is_regular_file()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        // A read failure on any one file aborts the whole load, so a partial console is never
        // served.
        if (!in) {
            throw std::runtime_error("fichier de la console illisible : " + it->path().string());
        }
        // Keys use forward slashes on every platform, so dir/js/app.js becomes "/js/app.js".
        auto url = "/" + std::filesystem::relative(it->path(), dir).generic_string();
        files.files_[url] = StaticFile{contentTypeOf(it->path()), std::move(body).str()};
    }
    return files;
}

const StaticFile* StaticFiles::find(std::string_view path) const {
    // Only "/" is mapped; another directory path such as "/docs/" finds nothing.
    if (path == "/") {
        path = "/index.html";
    }
    // `std::less<>` lets the string_view be looked up without building a string.
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

const std::vector<std::pair<std::string, std::string>>& StaticFiles::securityHeaders() {
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
    return headers;
}

}  // namespace vazodizovo::dev
