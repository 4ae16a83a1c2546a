// The classic keychain: one private file per account. Writes go to a temporary file that is
// synced and renamed over the old one, so a crash leaves either the old or the new secret.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/identity/keychain_store.hpp"

namespace vazodizovo {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it on destruction. release() hands the descriptor off so the
// caller can close it and check close()'s result itself.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

struct DirClose {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// errno is read first, and a zero errno becomes EIO, so the thrown status is never 0.
[[noreturn]] void failErrno(const char* call, const std::string& what) {
    const int code = errno != 0 ? errno : EIO;
    throw SecretStoreError::keychain(code, std::string(call) + " " + what);
}

// Wrong owner and over-wide mode both give EPERM, so the status alone does not tell them apart.
[[noreturn]] void refuse(const fs::path& path) {
    throw SecretStoreError::keychain(
        EPERM, "contrôle de " + path.string() + " (autre propriétaire ou droits trop larges)");
}

// Ours, and nobody else may read, write or enter it.
bool isPrivate(const struct stat& st) {
    // Example: mode 0700 with our effective uid passes, while 0750, 0704 or another owner fails
    // because a group, other or owner test trips.
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Syncing the directory makes the rename or unlink itself durable, not only the file's data.
void syncDirectory(const fs::path& directory) {
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        failErrno("fsync", directory.filename().string());
    }
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path directory) : directory_(std::move(directory)) {}

// Example: "ovane.vaviri" becomes "ovane-vaviri". A service that still fails isValidAccount after
// the swap, such as one containing '/', is replaced by "ovane-vaviri". XDG_DATA_HOME and HOME are
// used only when absolute, then the password entry's home, and "/" last.
fs::path FileSecretStore::defaultDirectory(std::string_view service) {
    std::string name(service);
    for (char& c : name) {
        if (c == '.') {
            c = '-';
        }
    }
    if (!isValidAccount(name)) {
        name = "ovane-vaviri";
    }
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
        return fs::path(data) / name;
    }
    const char* home = std::getenv("HOME");
    fs::path base;
    if (home != nullptr && home[0] == '/') {
        base = home;
    } else if (const passwd* entry = ::getpwuid(::geteuid());
               entry != nullptr && entry->pw_dir != nullptr) {
        base = entry->pw_dir;
    } else {
        base = "/";
    }
    return base / ".local" / "share" / name;
}

// The leading-dot rule rejects ".", ".." and the ".<account>.tmp-" temporaries that write()
// creates. Names are capped at 200 characters.
bool FileSecretStore::isValidAccount(std::string_view account) {
    if (account.empty() || account.size() > 200 || account.front() == '.') {
        return false;
    }
    for (char c : account) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// lstat rather than stat, so a symlink at the directory path fails S_ISDIR and is refused instead
// of followed. Parents are created with default modes and their errors ignored, and the last
// directory is created as 0700. A racing creator's EEXIST is accepted, and that directory then
// goes through the same ownership and mode check.
bool FileSecretStore::checkDirectory(bool create) const {
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            failErrno("lstat", directory_.string());
        }
        if (!create) {
            return false;
        }
        std::error_code ec;
        fs::create_directories(directory_.parent_path(), ec);
        if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
            failErrno("mkdir", directory_.string());
        }
        if (::lstat(directory_.c_str(), &st) != 0) {
            failErrno("lstat", directory_.string());
        }
    }
    if (!S_ISDIR(st.st_mode) || !isPrivate(st)) {
        refuse(directory_);
    }
    return true;
}

// The name is checked before any filesystem call, so a bad account throws EINVAL even when the
// directory is missing.
fs::path FileSecretStore::pathFor(const std::string& account) const {
    if (!isValidAccount(account)) {
        throw SecretStoreError::keychain(EINVAL, "nom de compte refusé");
    }
    return directory_ / account;
}

// A missing directory or file reads as no secret. O_NOFOLLOW turns a symlink into ELOOP and then a
// refusal. O_NONBLOCK keeps open() from hanging on a FIFO at the path, which fstat then rejects as
// not a regular file.
std::optional<Bytes> FileSecretStore::read(const std::string& account) {
    const fs::path path = pathFor(account);
    if (!checkDirectory(false)) {
        return std::nullopt;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            refuse(path);
        }
        failErrno("open", account);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        failErrno("fstat", account);
    }
    if (!S_ISREG(st.st_mode) || !isPrivate(st)) {
        refuse(path);
    }
    // Read straight into a buffer of the file's size so that no stray copy of the secret is
    // left in freed memory; a file that grows meanwhile is read to its end all the same.
    Bytes out(static_cast<std::size_t>(st.st_size) + 1);
    // The buffer is one byte larger than st_size so that end of file shows up without a resize.
    // Example: a 32-byte file gets 33 bytes, the first read returns 32, the second returns 0 into
    // the spare byte, and the result is resized to 32.
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            out.resize(out.size() + 256);
        }
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A read error wipes whatever part of the secret was read before throwing.
            OPENSSL_cleanse(out.data(), out.size());
            failErrno("read", account);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// The sequence is validate, ensure the directory, write everything, fsync, close, rename, then
// sync the directory. Any failure before the rename removes the temporary file and throws with the
// errno of the call that failed. Because the account was validated, the pattern cannot contain a
// '/' from it.
void FileSecretStore::write(ByteView data, const std::string& account) {
    const fs::path path = pathFor(account);
    checkDirectory(true);
    // mkostemp creates the file 0600 and exclusively; the leading dot keeps it out of accounts().
    std::string pattern = (directory_ / ("." + account + ".tmp-XXXXXX")).string();
    // mkostemp fills in the six X's in pattern in place, so pattern holds the real temporary name
    // afterwards.
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) {
        failErrno("mkostemp", account);
    }
    const fs::path temporary = pattern;
    // Saves errno first because reset() and unlink() may overwrite it. It always throws.
    auto discard = [&](const char* call) {
        const int saved = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        errno = saved;
        failErrno(call, account);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            discard("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        discard("fsync");
    }
    // release() comes before close() so the Fd destructor never closes the descriptor a second
    // time, whatever close() returns.
    if (::close(fd.release()) != 0) {
        discard("close");
    }
    // Within one directory, rename() replaces any existing file for the account in a single step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        discard("rename");
    }
    // A failure here throws even though the new secret is already in place.
    syncDirectory(directory_);
}

// Removing an absent account, or removing from a missing directory, is not an error.
void FileSecretStore::remove(const std::string& account) {
    const fs::path path = pathFor(account);
    if (!checkDirectory(false)) {
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return;
        }
        failErrno("unlink", account);
    }
    syncDirectory(directory_);
}

// Lists only regular files with valid account names, so temporaries, ".", "..", symlinks and
// subdirectories are left out. errno is cleared before each readdir so that a null return with
// errno set can be told apart from the end of the directory.
std::set<std::string> FileSecretStore::accounts() {
    std::set<std::string> out;
    if (!checkDirectory(false)) {
        return out;
    }
    std::unique_ptr<DIR, DirClose> dir(::opendir(directory_.c_str()));
    if (!dir) {
        failErrno("opendir", directory_.string());
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        struct stat st {};
        if (isValidAccount(name) &&
            ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            out.insert(std::move(name));
        }
        errno = 0;
    }
    if (errno != 0) {
        failErrno("readdir", directory_.string());
    }
    return out;
}

}  // namespace vazodizovo
