// The phone id in the secure credential store: stable across restarts, migrated from the
// older service name, and kept in 0600 files inside a 0700 folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "plugins/TevKeychainRecorder.h"

#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"

namespace fs = std::filesystem;

namespace {

// Each test gets an emptied folder, named by process id so that two runs side by side don't share
// items, and it is deleted again afterwards.
class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("keystore-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        tev::store::setDataDirectory(dir_);
        // The store object is shared by the whole process, so both names are cleared once the new
        // folder is set; a test then starts with neither a current nor an older id.
        tev::store::SecureStore::shared().remove(tevPhoneIdServiceName(), tevPhoneIdServiceName());
        tev::store::SecureStore::shared().remove(tevPhoneIdOldServiceName(), tevPhoneIdOldServiceName());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Masks off the file type bits, so a regular file's 0100600 compares as 0600. If stat fails, the
// expectation reports the path and the result is 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

TEST_F(KeyStoreTest, PhoneIdIsStableAndStoredPrivately) {
    std::string first = tevGetPhoneId();
    // The textual UUID shape: 32 hex digits and 4 dashes make 36 characters, with the first dash
    // at index 8.
    ASSERT_EQ(first.size(), 36u) << first;
    EXPECT_EQ(first[8], '-');
    // A later start of the process reads the same item back.
    EXPECT_EQ(tevGetPhoneId(), first);
    auto stored = TevKeychainRecorder::load(tevPhoneIdServiceName());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, tev::Value(first));

    // A cast to a reference throws if the backend is of another type, so the permission checks
    // below can't run against anything but the file backend.
    auto& backend = dynamic_cast<tev::store::FileSecureBackend&>(tev::store::SecureStore::shared().backend());
    fs::path item = backend.itemPath(tevPhoneIdServiceName(), tevPhoneIdServiceName());
    EXPECT_TRUE(fs::exists(item)) << item;
    EXPECT_EQ(modeOf(item), 0600u);
    EXPECT_EQ(modeOf(item.parent_path()), 0700u);
}

TEST_F(KeyStoreTest, PhoneIdSurvivesARestart) {
    // Another process (a later start of the application) makes the id; this one reads it back.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child inherits the data folder set in SetUp, so what it saves lands where the parent
    // looks afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TevKeychainRecorder::save(tevPhoneIdServiceName(), tev::Value("PHONE-FROM-EARLIER-RUN"));
        std::string id = tevGetPhoneId();
        (void)!::write(fds[1], id.data(), id.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[128] = {};
    // With the parent's write end already closed, a child that dies before writing gives end of
    // file (n = 0) instead of a read that blocks forever.
    ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "PHONE-FROM-EARLIER-RUN");
    EXPECT_EQ(tevGetPhoneId(), "PHONE-FROM-EARLIER-RUN");
}

TEST_F(KeyStoreTest, MigratesTheOlderServiceName) {
    TevKeychainRecorder::save(tevPhoneIdOldServiceName(), tev::Value("OLD-PHONE-ID"));
    EXPECT_EQ(tevGetPhoneId(), "OLD-PHONE-ID");
    EXPECT_EQ(TevKeychainRecorder::load(tevPhoneIdServiceName()), std::optional<tev::Value>(tev::Value("OLD-PHONE-ID")));
    // The older item stays.
    EXPECT_TRUE(TevKeychainRecorder::load(tevPhoneIdOldServiceName()).has_value());
    // An empty current item counts as absent.
    TevKeychainRecorder::save(tevPhoneIdServiceName(), tev::Value(""));
    // The fallback works a second time because the first migration left the older item in place.
    EXPECT_EQ(tevGetPhoneId(), "OLD-PHONE-ID");
}

TEST_F(KeyStoreTest, RecorderRoundTripAndUnreadableItems) {
    TevKeychainRecorder::save("k", tev::Value{{"a", 1}});
    EXPECT_EQ(TevKeychainRecorder::load("k"), std::optional<tev::Value>(tev::Value{{"a", 1}}));
    // Writes raw text past the recorder, which otherwise stores serialized values; text that
    // doesn't parse reads back as no item.
    tev::store::SecureStore::shared().setString("k", "k", "{broken");
    EXPECT_FALSE(TevKeychainRecorder::load("k").has_value());
    TevKeychainRecorder::deleteItem("k");
    EXPECT_FALSE(TevKeychainRecorder::load("k").has_value());
}


// At most four leading characters are shown, then always four stars, so 13 characters give 8 and
// the length stays hidden.
TEST(PhoneIdMask, ShowsOnlyAPrefix) {
    EXPECT_EQ(tevMaskPhoneId("1234ABCD-0000"), "1234****");
    EXPECT_EQ(tevMaskPhoneId("ab"), "ab****");
}
