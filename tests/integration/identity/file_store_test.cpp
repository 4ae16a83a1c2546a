// The classic keychain's file store on the real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/identity/keychain_store.hpp"

namespace vazodizovo {
namespace {

namespace fs = std::filesystem;

// Used as the foreign owner, and only when the test runs as root, since chown to another user
// needs it.
constexpr uid_t kOtherUser = 65534;

// lstat reports a symlink's own mode rather than its target's. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type. A failed call is recorded as a test
// failure and yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class FileStore : public ::testing::Test {
  protected:
    // mkdtemp creates a fresh 0700 root. dir_ is only a path inside it, so the store itself must
    // create the directory.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ovane-filestore-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ / "ovane-vaviri";
    }
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Lists every name, hidden and temporary ones included, sorted because directory order is
    // unspecified, so leftover files show up in comparisons.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // read, write and accounts must each throw the keychain kind with EPERM. remove is not checked
    // here.
    void expectRefused(FileSecretStore& store, const char* account) {
        for (int op = 0; op < 3; ++op) {
            SCOPED_TRACE(op);
            try {
                if (op == 0) {
                    store.read(account);
                } else if (op == 1) {
                    store.write(toBytes("new"), account);
                } else {
                    store.accounts();
                }
                ADD_FAILURE() << "accepted";
            } catch (const SecretStoreError& error) {
                EXPECT_EQ(error.kind(), SecretStoreError::Case::keychain);
                EXPECT_EQ(error.status(), EPERM) << error.description();
            }
        }
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(FileStore, CreatesPrivateDirectoryAndFilesWhateverTheUmask) {
    // With a umask of 0, the 0700 and 0600 modes can only come from the store setting them
    // explicitly.
    const mode_t saved = ::umask(0);
    FileSecretStore store(dir_);
    EXPECT_EQ(store.read("host-enrolment"), std::nullopt);
    EXPECT_EQ(store.accounts(), std::set<std::string>{});
    EXPECT_NO_THROW(store.remove("host-enrolment"));
    EXPECT_FALSE(fs::exists(dir_)) << "reading creates nothing";

    // Zero bytes at the start, middle and end check that the content is stored as binary, not as a
    // C string.
    const Bytes key = {0, 1, 2, 0xfe, 0xff, 0};
    store.write(key, "host-identity-key");
    ::umask(saved);
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(modeOf(dir_ / "host-identity-key"), 0600u);
    EXPECT_EQ(store.read("host-identity-key"), key);
    EXPECT_EQ(store.accounts(), std::set<std::string>{"host-identity-key"});
}

TEST_F(FileStore, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
    FileSecretStore store(dir_);
    store.write(toBytes("first"), "host-enrolment");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "host-enrolment").c_str(), &st), 0);
    const ino_t before = st.st_ino;
    store.write(toBytes("second, longer"), "host-enrolment");
    store.write(Bytes{}, "empty");
    ASSERT_EQ(::stat((dir_ / "host-enrolment").c_str(), &st), 0);
    // A changed inode shows the content was written to a new file and renamed into place rather
    // than rewritten in the old one.
    EXPECT_NE(st.st_ino, before) << "a new file is renamed over the old one";
    EXPECT_EQ(store.read("host-enrolment"), toBytes("second, longer"));
    // An empty secret reads back as an empty value, not as nullopt.
    EXPECT_EQ(store.read("empty"), Bytes{});
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty", "host-enrolment"}));

    store.remove("host-enrolment");
    EXPECT_EQ(store.read("host-enrolment"), std::nullopt);
    EXPECT_EQ(entries(), std::vector<std::string>{"empty"});
}

TEST_F(FileStore, AccountsListOnlyAccountFiles) {
    FileSecretStore store(dir_);
    store.write(toBytes("x"), "host-enrolment");
    // A dot-prefixed temporary name, a subdirectory and a symlink must all be left out of
    // accounts().
    std::ofstream(dir_ / ".host-enrolment.tmp-abc") << "left by a crash";
    fs::create_directory(dir_ / "subdir");
    fs::create_symlink("/etc/hostname", dir_ / "link");
    EXPECT_EQ(store.accounts(), std::set<std::string>{"host-enrolment"});
}

TEST_F(FileStore, RefusesADirectoryOthersCanReadOrThatAnotherUserOwns) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
    };
    // 0703 leaves the group no access but gives others write and search, which is enough to be
    // refused.
    const Case cases[] = {
        {"world readable", 0755, ::geteuid()},
        {"group readable", 0750, ::geteuid()},
        {"world writable", 0703, ::geteuid()},
        {"another owner", 0700, kOtherUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that change the owner run only as root.
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            continue;  // only root can give a directory away
        }
        fs::remove_all(dir_);
        FileSecretStore store(dir_);
        store.write(toBytes("secret"), "host-identity-key");
        // The directory is first made with correct modes by a write and only then loosened, so the
        // refusal comes from the check on each operation. A gid of -1 leaves the group unchanged.
        ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(dir_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        expectRefused(store, "host-identity-key");
        // Even the refused write leaves the existing file and its content untouched.
        EXPECT_EQ(entries(), std::vector<std::string>{"host-identity-key"});
        std::ifstream kept(dir_ / "host-identity-key");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "secret");
    }
}

TEST_F(FileStore, RefusesASymlinkInPlaceOfTheDirectory) {
    fs::create_directory(root_ / "elsewhere");
    // The link target has 0700 itself, so the refusal can only come from dir_ being a symlink.
    fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(root_ / "elsewhere", dir_);
    FileSecretStore store(dir_);
    expectRefused(store, "host-identity-key");
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(FileStore, RefusesAnAccountFileOthersCanReadOrThatIsALink) {
    FileSecretStore store(dir_);
    store.write(toBytes("secret"), "open-file");
    // A file readable by group and others is refused on read even inside a private directory.
    ASSERT_EQ(::chmod((dir_ / "open-file").c_str(), 0644), 0);
    EXPECT_THROW(store.read("open-file"), SecretStoreError);

    std::ofstream(root_ / "outside") << "not a secret of ours";
    fs::create_symlink(root_ / "outside", dir_ / "linked");
    EXPECT_THROW(store.read("linked"), SecretStoreError);

    if (::geteuid() == 0) {
        store.write(toBytes("secret"), "foreign");
        ASSERT_EQ(::chown((dir_ / "foreign").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        EXPECT_THROW(store.read("foreign"), SecretStoreError);
    }
    // Writing replaces the link itself, never the file it points to.
    store.write(toBytes("mine"), "linked");
    // The new content is read back through the name that used to be a link.
    EXPECT_EQ(store.read("linked"), toBytes("mine"));
    std::ifstream outside(root_ / "outside");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "not a secret of ours");
}

TEST_F(FileStore, AccountNamesCannotLeaveTheDirectory) {
    FileSecretStore store(dir_);
    const char* names[] = {"",   "../escape", "a/b",         "/etc/passwd", ".hidden",
                           "..", ".",         "line\nbreak", "sp ace",      "é"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Covers the empty name, names that climb or contain a slash, dot names, control
        // characters, spaces and non-ASCII. Each is refused with EINVAL by read, write and remove.
        EXPECT_FALSE(FileSecretStore::isValidAccount(name));
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0) {
                    store.read(name);
                } else if (op == 1) {
                    store.write(toBytes("x"), name);
                } else {
                    store.remove(name);
                }
                ADD_FAILURE() << "accepted, operation " << op;
            } catch (const SecretStoreError& error) {
                EXPECT_EQ(error.status(), EINVAL);
            }
        }
    }
    // Shows that "../escape" created nothing next to the store directory.
    EXPECT_FALSE(fs::exists(root_ / "escape"));
    EXPECT_TRUE(FileSecretStore::isValidAccount("host-identity-key"));
    // Upper case, digits, hyphen, dot and underscore after the first character are accepted.
    EXPECT_TRUE(FileSecretStore::isValidAccount("probe-0f1e2d3c-AAAA.b_c"));
}

TEST(FileSecretStoreDirectory, FollowsXdgDataHomeThenHome) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied now because setenv may invalidate the pointers returned by getenv.
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";

    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // Dots in the service name become hyphens: "ovane.vaviri" becomes "ovane-vaviri".
    EXPECT_EQ(FileSecretStore::defaultDirectory("ovane.vaviri"), "/data/home/ovane-vaviri");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/person", 1);
    // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME/.local/share.
    EXPECT_EQ(FileSecretStore::defaultDirectory("ovane.vaviri"),
              "/home/person/.local/share/ovane-vaviri");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(FileSecretStore::defaultDirectory("ovane.vaviri.keychain-probe"),
              "/home/person/.local/share/ovane-vaviri-keychain-probe");
    // A service name with path characters falls back to the "ovane-vaviri" directory name.
    EXPECT_EQ(FileSecretStore::defaultDirectory("../../etc"),
              "/home/person/.local/share/ovane-vaviri");

    savedData ? (void)::setenv("XDG_DATA_HOME", data.c_str(), 1)
              : (void)::unsetenv("XDG_DATA_HOME");
    savedHome ? (void)::setenv("HOME", home.c_str(), 1) : (void)::unsetenv("HOME");
}

TEST(FileSecretStoreDirectory, KeychainStoreOfLegacyKindWritesUnderXdgDataHome) {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Runs only with the test environment's XDG_DATA_HOME, so that it never writes into a real
    // user's data directory.
    if (data == nullptr || std::string(data).find("ovane-test-env") == std::string::npos) {
        GTEST_SKIP() << "needs the private XDG_DATA_HOME of scripts/test-env";
    }
    KeychainSecretStore store("ovane.vaviri.test-legacy", KeychainKind::legacySession);
    store.write(toBytes("k"), "host-identity-key");
    // The legacy session kind stores under XDG_DATA_HOME, with the dots of
    // "ovane.vaviri.test-legacy" turned into hyphens.
    const fs::path file = fs::path(data) / "ovane-vaviri-test-legacy" / "host-identity-key";
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(store.read("host-identity-key"), toBytes("k"));
    store.remove("host-identity-key");
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace vazodizovo
