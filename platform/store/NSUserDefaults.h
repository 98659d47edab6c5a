#pragma once
// The phone's persisted application state, as plain files under one data folder:
// user defaults (one JSON file, rewritten atomically on every change), a secure
// credential store (never the defaults file) and the documents directory.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tev::store {

// The folder all of the application's files live under: the --data-dir setting when
// given, else defaultDataDirectory(). Created (0700) on first use. A folder of another
// user, or a link in its place, is refused: the reason goes to stderr once and nothing is
// written below it.
std::filesystem::path dataDirectory();
// $TEV_DATA_DIR, else $XDG_DATA_HOME/tev-purifier, else <home>/.local/share/tev-purifier;
// empty when there is no home. Nothing is created.
std::filesystem::path defaultDataDirectory();
// $HOME, else the password database's home of this user; empty when neither knows one (a
// shared folder such as /tmp is never taken in its place).
std::filesystem::path homeDirectory();
// Whether the data folder is usable (created when missing); `why` gets a clear reason if not.
bool checkDataDirectory(std::string* why);
// Creates a folder's missing levels (0700); every level from the data folder down to it
// (only the folder itself when it lies elsewhere) must be a real folder of this user, and
// a relative folder is refused. Write bits of group and others are taken away (a level where
// that fails is refused). false with the reason otherwise.
bool makeOwnDirectories(const std::filesystem::path& dir, std::string* why);
// The same checks on the levels that exist, making none: false with an empty reason when a
// level is missing (there is nothing below it to read).
bool checkOwnDirectories(const std::filesystem::path& dir, std::string* why);
// One level: a real folder (not a link) of this user; write bits of group and others are
// taken away, or with `mode` the folder gets exactly those bits. Checked and changed through
// one descriptor opened without following a link. false with the reason otherwise, also
// when the bits could not be changed.
bool checkOwnDirectory(const std::filesystem::path& dir, std::string* why, unsigned mode = 0);
void setDataDirectory(const std::filesystem::path& dir);  // empty path: back to the default
// <data>/Documents, created on first use.
std::filesystem::path documentsDirectory();

// Writes `bytes` to `path` through a temporary file in the same folder, fsync and rename,
// so a crash leaves either the old or the new content. false on any error (errno kept),
// and when the folder is not this user's own (see makeOwnDirectories); a link at the
// temporary name is never followed.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0600);
// A regular file of this user opened for reading, without following a link and without
// blocking on a FIFO: its descriptor, or -1 with errno. Write bits of group and others are
// taken away through the descriptor before it is returned. A file refused for what it is (a
// link, not a regular file, another user's, or one whose write bits could not be taken away)
// gets the reason in *why and is left as it is; a mere open failure leaves the reason empty.
int openOwnFile(const std::filesystem::path& path, std::string* why);
// The whole of such a file. false when it is missing (empty reason), refused, unreadable or
// larger than maxBytes (the reason says which).
bool readOwnFile(const std::filesystem::path& path, std::size_t maxBytes, std::string* out, std::string* why);

// User defaults. Keys are kept exactly as given (MAC addresses with ':' included).
class NSUserDefaults {
public:
    // The defaults of the current data folder (<data>/Preferences/defaults.json).
    static NSUserDefaults& standardUserDefaults();
    explicit NSUserDefaults(std::filesystem::path file);

    std::optional<std::string> stringForKey(const std::string& key) const;
    // Like the phone: a missing key reads as NO / 0; numbers and "YES"-like texts convert.
    bool boolForKey(const std::string& key) const;
    long long integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    // null when absent.
    nlohmann::json objectForKey(const std::string& key) const;

    void setString(const std::string& key, const std::string& value);
    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, long long value);
    void setDouble(const std::string& key, double value);
    void setObject(const std::string& key, const nlohmann::json& value);  // null removes
    void removeObjectForKey(const std::string& key);
    // Every change is already on disk; this writes again and reports whether it could.
    bool synchronize();
    // Reads the file again (another process or a test changed it).
    void reload();

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    bool save();
    mutable std::mutex mu_;
    std::filesystem::path file_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace tev::store
