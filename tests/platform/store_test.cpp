#include "support/linkSwap.h"
#include "support/tempdir.h"
#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tev::store::NSUserDefaults;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmplPath = tev::test::tempBase() + "/tev-store-XXXXXX";
        char* tmpl = tmplPath.data();
        dir_ = ::mkdtemp(tmpl);
        tev::store::setDataDirectory(dir_);
    }
    void TearDown() override {
        tev::store::setDataDirectory({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path dir_;
};

TEST_F(StoreTest, DefaultsKeepKeysExactlyAndSurviveAReopen) {
    auto& d = NSUserDefaults::standardUserDefaults();
    d.setString("AC:CF:23:01:02:03", "1");
    d.setBool("FIRST_USE_APP", true);
    d.setString("IoTConfigUserName", "用户13800000000");
    d.setInteger("IoTConfigAccountType", 1);

    NSUserDefaults again(d.file());
    EXPECT_EQ(again.stringForKey("AC:CF:23:01:02:03"), "1");
    EXPECT_TRUE(again.boolForKey("FIRST_USE_APP"));
    EXPECT_EQ(again.stringForKey("IoTConfigUserName"), "用户13800000000");
    EXPECT_EQ(again.integerForKey("IoTConfigAccountType"), 1);
    EXPECT_EQ(again.stringForKey("missing"), std::nullopt);
    EXPECT_FALSE(again.boolForKey("missing"));

    // The file is plain JSON with the key as given; no temporary file is left behind.
    auto json = nlohmann::json::parse(readFile(d.file()));
    EXPECT_EQ(json["AC:CF:23:01:02:03"], "1");
    for (auto& e : fs::directory_iterator(d.file().parent_path()))
        EXPECT_EQ(e.path().filename(), "defaults.json");
}

TEST_F(StoreTest, DefaultsConvertLikeThePhone) {
    struct Case { nlohmann::json stored; bool asBool; long long asInt; std::optional<std::string> asString; };
    const Case cases[] = {
        {true, true, 1, "1"},
        {false, false, 0, "0"},
        {"YES", true, 0, "YES"},
        {"0", false, 0, "0"},
        {"42", true, 42, "42"},
        {7, true, 7, "7"},
        {nlohmann::json::array(), false, 0, std::nullopt},
    };
    auto& d = NSUserDefaults::standardUserDefaults();
    for (const auto& c : cases) {
        d.setObject("k", c.stored);
        EXPECT_EQ(d.boolForKey("k"), c.asBool) << c.stored;
        EXPECT_EQ(d.integerForKey("k"), c.asInt) << c.stored;
        EXPECT_EQ(d.stringForKey("k"), c.asString) << c.stored;
    }
    d.removeObjectForKey("k");
    EXPECT_TRUE(d.objectForKey("k").is_null());
}

TEST_F(StoreTest, CorruptDefaultsFileIsKeptAsideNotOverwritten) {
    fs::create_directories(dir_ / "Preferences");
    { std::ofstream(dir_ / "Preferences" / "defaults.json") << "{not json"; }
    NSUserDefaults d(dir_ / "Preferences" / "defaults.json");
    EXPECT_EQ(d.stringForKey("a"), std::nullopt);
    d.setString("a", "b");
    EXPECT_EQ(readFile(dir_ / "Preferences" / "defaults.json.corrupt"), "{not json");
    EXPECT_EQ(NSUserDefaults(d.file()).stringForKey("a"), "b");
}

TEST_F(StoreTest, SecretsAreOwnerOnlyFilesOutsideTheDefaults) {
    tev::store::FileSecureBackend files(dir_ / "Keychain");
    tev::store::SecureStore store(std::make_unique<tev::store::FileSecureBackend>(dir_ / "Keychain"));
    const struct { std::string account, secret; } items[] = {
        {"IoTConfigPassword", "s3cret pass"},
        {"../../etc/passwd", "x"},          // an SSID is outside text: it must stay a file name
        {"家里的WiFi/5G", "wifi-密码"},
    };
    for (const auto& it : items) ASSERT_TRUE(store.setString("IoTProcessModule", it.account, it.secret));
    for (const auto& it : items) {
        EXPECT_EQ(store.stringFor("IoTProcessModule", it.account), it.secret);
        auto p = files.itemPath("IoTProcessModule", it.account);
        EXPECT_EQ(p.parent_path(), dir_ / "Keychain");
        EXPECT_EQ(modeOf(p), 0600u);
    }
    EXPECT_EQ(modeOf(dir_ / "Keychain"), 0700u);
    EXPECT_EQ(store.stringFor("IoTProcessModule", "absent"), std::nullopt);
    EXPECT_TRUE(store.remove("IoTProcessModule", "IoTConfigPassword"));
    EXPECT_EQ(store.stringFor("IoTProcessModule", "IoTConfigPassword"), std::nullopt);
    EXPECT_TRUE(store.remove("IoTProcessModule", "IoTConfigPassword"));  // idempotent

    // Nothing secret reached the defaults file.
    NSUserDefaults::standardUserDefaults().setString("IoTConfigUserName", "u");
    EXPECT_EQ(readFile(NSUserDefaults::standardUserDefaults().file()).find("s3cret"), std::string::npos);
}

TEST_F(StoreTest, SharedStoreFallsBackToFilesWithoutASecretService) {
    ::setenv("TEV_KEYCHAIN", "file", 1);
    auto& s = tev::store::SecureStore::shared();
    EXPECT_EQ(s.backend().name(), "file");
    ASSERT_TRUE(s.setString("svc", "IoTConfigToken", "tok"));
    EXPECT_EQ(s.stringFor("svc", "IoTConfigToken"), "tok");
    EXPECT_TRUE(fs::is_directory(dir_ / "Keychain"));
    ::unsetenv("TEV_KEYCHAIN");
}

// A "secret-tool" early on $PATH never receives a secret: the client program is taken by its
// absolute path.
TEST_F(StoreTest, SecretServiceClientIsNotLookedUpOnThePath) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path marker = dir_ / "caught";
    {
        std::ofstream script(bin / "secret-tool");
        script << "#!/bin/sh\ncat > '" << marker.string() << "'\nexit 0\n";
    }
    ::chmod((bin / "secret-tool").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string savedBus = oldBus ? oldBus : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    tev::store::SecretToolBackend backend;
    backend.set("svc", "IoTConfigPassword", "planted-secret");
    (void)tev::store::SecretToolBackend::available();
    ::setenv("PATH", oldPath.c_str(), 1);
    if (oldBus) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(fs::exists(marker)) << readFile(marker);
}

TEST_F(StoreTest, DocumentsDirectoryFollowsTheDataDirSetting) {
    EXPECT_EQ(tev::store::documentsDirectory(), dir_ / "Documents");
    EXPECT_TRUE(fs::is_directory(dir_ / "Documents"));
}

// A data folder of another user (tests run as root: the owner is compared with the effective
// uid, so a folder handed to nobody is another user's) is refused with its reason, and
// nothing is written below it; so is a folder of ours holding a level of another user.
TEST_F(StoreTest, AFolderOfAnotherUserIsRefusedAndNothingIsWrittenBelowIt) {
    constexpr uid_t kNobody = 65534;
    const struct {
        const char* what;
        fs::path chowned;  // below the data folder ("" for the data folder itself)
        fs::path written;  // what the application then tries to write, below the data folder
    } cases[] = {
        {"the data folder", "", "Preferences/defaults.json"},
        {"a level below it", "Documents", "Documents/ZRNWifiSDK/Devices/pk.json"},
        {"the file's own folder", "Documents/cache", "Documents/cache/list.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = dir_ / c.what;
        fs::create_directories(data / c.chowned);
        tev::store::setDataDirectory(data);
        ASSERT_EQ(::chown((data / c.chowned).c_str(), kNobody, kNobody), 0);
        std::string why;
        const bool usable = tev::store::checkDataDirectory(&why);
        if (c.chowned.empty()) {
            EXPECT_FALSE(usable);
            EXPECT_NE(why.find("belongs to uid 65534, not to this user"), std::string::npos) << why;
        }
        EXPECT_FALSE(tev::store::writeFileAtomically(data / c.written, "{}"));
        EXPECT_FALSE(fs::exists(data / c.written));
        EXPECT_FALSE(tev::store::makeOwnDirectories((data / c.written).parent_path(), &why));
        EXPECT_NE(why.find("belongs to uid 65534"), std::string::npos) << why;
    }
    // The user's own data folder open to its group is used, its group write bit taken away.
    const fs::path own = dir_ / "own";
    fs::create_directories(own);
    ::chmod(own.c_str(), 0775);
    tev::store::setDataDirectory(own);
    std::string why;
    EXPECT_TRUE(tev::store::checkDataDirectory(&why)) << why;
    EXPECT_TRUE(tev::store::writeFileAtomically(own / "Preferences" / "defaults.json", "{}"));
    EXPECT_EQ(modeOf(own), 0755u);
}

TEST_F(StoreTest, LinksAreNeverFollowed) {
    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "victim";
    ::chmod(victim.c_str(), 0600);
    const fs::path data = dir_ / "data";
    fs::create_directories(data / "Preferences");
    tev::store::setDataDirectory(data);
    // A link planted at the temporary name, at the defaults file, and in place of a folder.
    const fs::path file = data / "Preferences" / "defaults.json";
    fs::create_symlink(victim, file.string() + ".tmp." + std::to_string(::getpid()));
    fs::create_symlink(victim, file);
    NSUserDefaults d(file);
    EXPECT_EQ(d.stringForKey("victim"), std::nullopt);
    d.setString("key", "value");
    EXPECT_EQ(readFile(victim), "victim");
    EXPECT_FALSE(fs::is_symlink(file)) << "the link was replaced by the file, not written through";
    EXPECT_EQ(NSUserDefaults(file).stringForKey("key"), "value");
    fs::create_directory_symlink(dir_, data / "Documents");
    std::string why;
    EXPECT_FALSE(tev::store::makeOwnDirectories(data / "Documents" / "x", &why));
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
    EXPECT_FALSE(tev::store::writeFileAtomically(data / "Documents" / "victim.txt", "x"));
    EXPECT_EQ(readFile(victim), "victim");
}

// Files the program reads back are its own: a link, a FIFO (which must not block the read),
// another user's file or an oversized one are refused with the reason; a missing file has
// none. The defaults are read through the same check.
TEST_F(StoreTest, OnlyOwnRegularFilesAreRead) {
    constexpr uid_t kNobody = 65534;
    const fs::path own = dir_ / "own.json";
    std::ofstream(own) << "{\"k\":\"own\"}";
    const fs::path planted = dir_ / "planted.json";
    std::ofstream(planted) << "{\"k\":\"planted\"}";
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    const fs::path fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir_ / "link.json";
    fs::create_symlink(own, link);
    const struct {
        fs::path path;
        std::size_t cap;
        bool read;
        const char* why;  // "" for no reason
    } cases[] = {
        {own, 1024, true, ""},
        {dir_ / "missing.json", 1024, false, ""},
        {link, 1024, false, "is a symbolic link"},
        {fifo, 1024, false, "is not a regular file"},
        {planted, 1024, false, "belongs to uid 65534, not to this user"},
        {own, 4, false, "is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string() + " cap " + std::to_string(c.cap));
        std::string text, why;
        EXPECT_EQ(tev::store::readOwnFile(c.path, c.cap, &text, &why), c.read);
        if (c.read) {
            EXPECT_EQ(text, "{\"k\":\"own\"}");
        }
        if (*c.why == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.path.string() + " "), std::string::npos) << why;
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    EXPECT_EQ(NSUserDefaults(planted).stringForKey("k"), std::nullopt);
    EXPECT_EQ(NSUserDefaults(fifo).stringForKey("k"), std::nullopt);
    EXPECT_EQ(NSUserDefaults(own).stringForKey("k"), "own");
}

// Checking a folder's levels makes none of them; loose levels of this user lose their
// group and others write bits, as when they are made.
TEST_F(StoreTest, CheckingFoldersMakesNoneAndTightensLooseOnes) {
    const fs::path deep = dir_ / "Documents" / "TevWifiSDK" / "GroupConfigInfo";
    std::string why = "unset";
    EXPECT_FALSE(tev::store::checkOwnDirectories(deep, &why));
    EXPECT_EQ(why, "");
    EXPECT_FALSE(fs::exists(dir_ / "Documents"));
    fs::create_directories(deep);
    for (const fs::path& p : {dir_, dir_ / "Documents", deep.parent_path(), deep}) ::chmod(p.c_str(), 0777);
    EXPECT_TRUE(tev::store::checkOwnDirectories(deep, &why)) << why;
    for (const fs::path& p : {dir_, dir_ / "Documents", deep.parent_path(), deep}) EXPECT_EQ(modeOf(p), 0755u) << p;
}

// A link in a folder's place is refused by every folder check, and its target keeps its
// mode: nothing is changed through the link.
TEST_F(StoreTest, AFolderLinkIsRefusedAndItsTargetKeepsItsMode) {
    const fs::path victim = dir_ / "victim";
    const struct {
        const char* what;
        std::function<bool(const fs::path&)> check;  // on the link
    } cases[] = {
        {"one level", [](const fs::path& at) { return tev::store::checkOwnDirectory(at, nullptr); }},
        {"one level given its mode", [](const fs::path& at) { return tev::store::checkOwnDirectory(at, nullptr, 0700); }},
        {"a level below the data folder", [](const fs::path& at) { return tev::store::makeOwnDirectories(at / "x", nullptr); }},
        {"the credential store's folder",
         [](const fs::path& at) { return tev::store::FileSecureBackend(at).set("service", "account", "secret"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(victim);
        fs::create_directories(victim);
        ASSERT_EQ(::chmod(victim.c_str(), 0777), 0);
        const fs::path at = dir_ / "linked";
        fs::remove(at);
        fs::create_directory_symlink(victim, at);
        EXPECT_FALSE(c.check(at));
        EXPECT_EQ(modeOf(victim), 0777u);
        EXPECT_TRUE(fs::is_empty(victim));
    }
    std::string why;
    EXPECT_FALSE(tev::store::checkOwnDirectory(dir_ / "linked", &why));
    EXPECT_NE(why.find("folder " + (dir_ / "linked").string() + " is a symbolic link"), std::string::npos) << why;
}

// A link swapped in after the check saw a real folder is never the one changed.
TEST_F(StoreTest, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> check;
    } cases[] = {
        {"one level", [](const fs::path& at) { tev::store::checkOwnDirectory(at, nullptr); }},
        {"one level given its mode", [](const fs::path& at) { tev::store::checkOwnDirectory(at, nullptr, 0700); }},
        {"the levels below the data folder", [](const fs::path& at) { tev::store::makeOwnDirectories(at, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path at = dir_ / c.what / "level";
        EXPECT_EQ(tev::test::victimModeAfterSwapRace(at, dir_ / c.what / "victim", [&] { c.check(at); }), 0777u);
    }
}

// A file read back that group or others may write is narrowed on its descriptor before it
// is read; another user's file is refused and left as it is.
TEST_F(StoreTest, OwnFilesOthersMayWriteAreNarrowedBeforeTheyAreRead) {
    constexpr uid_t kNobody = 65534;
    const auto readBack = [](const fs::path& p) {
        std::string text;
        return tev::store::readOwnFile(p, 1024, &text, nullptr) ? text : std::string();
    };
    const auto readDefaults = [](const fs::path& p) { return NSUserDefaults(p).stringForKey("k").value_or(""); };
    const struct {
        const char* what;
        uid_t owner;
        unsigned mode, after;
        std::function<std::string(const fs::path&)> read;
        const char* text;  // what is read, "" when refused
    } cases[] = {
        {"open to everyone", 0, 0666, 0644, readBack, "{\"k\":\"v\"}"},
        {"open to its group", 0, 0660, 0640, readBack, "{\"k\":\"v\"}"},
        {"open to others", 0, 0602, 0600, readBack, "{\"k\":\"v\"}"},
        {"already narrow", 0, 0640, 0640, readBack, "{\"k\":\"v\"}"},
        {"the defaults file", 0, 0666, 0644, readDefaults, "v"},
        {"another user's file", kNobody, 0666, 0666, readBack, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / (std::string(c.what) + ".json");
        std::ofstream(file) << "{\"k\":\"v\"}";
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(c.read(file), c.text);
        EXPECT_EQ(modeOf(file), c.after);
    }
}

// Bits that cannot be narrowed are refused, never ignored: no secret goes into a folder others
// may still read, and no file others may still write is read. Here the narrowing fails on a
// read-only mount made in the test's own mount namespace, where even the owner's fchmod fails.
TEST_F(StoreTest, WhatCannotBeNarrowedIsRefused) {
    const fs::path ro = dir_ / "ro";
    fs::create_directories(ro / "Keychain");
    fs::create_directories(ro / "narrow");
    ASSERT_EQ(::chmod((ro / "Keychain").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((ro / "narrow").c_str(), 0700), 0);
    tev::store::FileSecureBackend keychain(ro / "Keychain");
    const fs::path item = keychain.itemPath("IoTProcessModule", "IoTConfigPassword");
    const struct {
        fs::path path;
        unsigned mode;
    } files[] = {{item, 0666}, {ro / "open.json", 0666}, {ro / "narrow.json", 0644}};
    for (const auto& f : files) {
        std::ofstream(f.path) << "{\"k\":\"v\"}";
        ASSERT_EQ(::chmod(f.path.c_str(), f.mode), 0);
    }
    ASSERT_EQ(::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{ro};
    ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    const auto folder = [](const fs::path& p, unsigned mode) {
        return [p, mode](std::string* why) { return tev::store::checkOwnDirectory(p, why, mode); };
    };
    const auto file = [](const fs::path& p) {
        return [p](std::string* why) {
            std::string text;
            return tev::store::readOwnFile(p, 1024, &text, why) && text == "{\"k\":\"v\"}";
        };
    };
    const struct {
        const char* what;
        std::function<bool(std::string*)> check;
        bool usable;
    } cases[] = {
        {"the credential store's folder, open to all", folder(ro / "Keychain", 0700), false},
        {"a folder others may write", folder(ro / "Keychain", 0), false},
        {"a folder already as narrow as asked", folder(ro / "narrow", 0700), true},
        {"a file others may write", file(ro / "open.json"), false},
        {"a file only its owner may write", file(ro / "narrow.json"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(c.check(&why), c.usable) << why;
        if (!c.usable) {
            EXPECT_NE(why.find("could not be narrowed"), std::string::npos) << why;
        }
    }
    // The store reads no secret others may have written, and writes none there.
    EXPECT_EQ(keychain.get("IoTProcessModule", "IoTConfigPassword"), std::nullopt);
    EXPECT_FALSE(keychain.set("IoTProcessModule", "IoTConfigToken", "tok"));
    EXPECT_EQ(modeOf(ro / "Keychain"), 0777u);
}

// Without HOME the home comes from the password database, never a shared folder.
TEST_F(StoreTest, WithoutHomeTheHomeComesFromThePasswordDatabase) {
    struct Env {
        std::string name;
        std::optional<std::string> old;
        explicit Env(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) old = v;
            ::unsetenv(n);
        }
        ~Env() {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
        }
    } home("HOME"), data("TEV_DATA_DIR"), xdg("XDG_DATA_HOME");
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(tev::store::homeDirectory(), fs::path(pw->pw_dir));
    EXPECT_EQ(tev::store::defaultDataDirectory(), fs::path(pw->pw_dir) / ".local" / "share" / "tev-purifier");
    EXPECT_EQ(tev::store::defaultDataDirectory().string().rfind("/tmp", 0), std::string::npos);
}

}  // namespace
