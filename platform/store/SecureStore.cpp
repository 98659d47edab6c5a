/*
 * Keeps secrets under a service and account pair, either as one file per item or in the desktop's
 * Secret Service, reached by running a child program. SecureStore passes each call on to the
 * backend it owns, and shared() picks that backend when a data folder is first used. The file
 * backend relies on the ownership checks and atomic writes declared in NSUserDefaults.h, while the
 * other sends its calls through runSecretTool().
 */
#include "store/SecureStore.h"

#include "store/NSUserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tev::store {

namespace fs = std::filesystem;

namespace {

// Two digits per byte, so "a/" gives "612f". Reading the chars as unsigned keeps bytes from 0x80
// up from becoming negative indexes.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reads to end of file, which on a pipe comes only once every copy of the write end is closed.
bool readAll(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Always this program, never the first "secret-tool" on $PATH: a folder early on PATH would
// otherwise receive every secret on its stdin.
constexpr const char* kSecretToolPath = "/usr/bin/secret-tool";

// Runs secret-tool with `args`, feeding `input` on stdin; returns its exit status and stdout.
int runSecretTool(const std::vector<std::string>& args, const std::string& input, std::string* output) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the child, while the copies adddup2 makes on 0
    // and 1 stay open. A child that inherited in[1] would never see its own input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    std::string prog = kSecretToolPath;
    argv.push_back(prog.data());
    // posix_spawn takes writable char pointers, so argv points into these copies, which must stay
    // unchanged until it returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kSecretToolPath, &fa, nullptr, argv.data(), environ);
    // The parent must drop the child's ends too: while it held out[1], readAll() below would wait
    // forever.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(in[1]);
    std::string got;
    readAll(out[0], got);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = std::move(got);
    // A child ended by a signal has no exit status and gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

FileSecureBackend::FileSecureBackend(fs::path dir) : dir_(std::move(dir)) {}

// A dot can't occur in hex, so different pairs never share a file: "ab" with "c" is 6162.63, "a"
// with "bc" is 61.6263.
fs::path FileSecureBackend::itemPath(const std::string& service, const std::string& account) const {
    return dir_ / (hex(service) + "." + hex(account));
}

bool FileSecureBackend::set(const std::string& service, const std::string& account, const std::string& secret) {
    std::error_code ec;
    // The error code is left unread because the check below fails anyway when no folder is there.
    fs::create_directories(dir_, ec);
    // Tighten even a folder that existed with wider bits; a link in its place is refused.
    if (!checkOwnDirectory(dir_, nullptr, 0700)) return false;
    return writeFileAtomically(itemPath(service, account), secret, 0600);
}

std::optional<std::string> FileSecureBackend::get(const std::string& service, const std::string& account) {
    // Only this user's own item file: a secret planted by another user is no secret of ours.
    std::string out;
    // Missing, refused and larger than 1 MiB (1048576 bytes) all read as no secret.
    if (!readOwnFile(itemPath(service, account), 1024 * 1024, &out, nullptr)) return std::nullopt;
    return out;
}

bool FileSecureBackend::remove(const std::string& service, const std::string& account) {
    // An item that is already gone counts as removed, so a repeated call succeeds too.
    return ::unlink(itemPath(service, account).c_str()) == 0 || errno == ENOENT;
}

bool SecretToolBackend::available() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return false;
    std::string out;
    // "search" with an attribute nothing has answers quickly when the service runs.
    return runSecretTool({"search", "tev-probe", "1"}, "", &out) >= 0;
}

bool SecretToolBackend::set(const std::string& service, const std::string& account, const std::string& secret) {
    // The secret goes in as input, the rest as arguments. get() and remove() have to name the same
    // two attributes to find the item.
    return runSecretTool({"store", "--label=" + service, "service", service, "account", account}, secret, nullptr) == 0;
}

std::optional<std::string> SecretToolBackend::get(const std::string& service, const std::string& account) {
    std::string out;
    if (runSecretTool({"lookup", "service", service, "account", account}, "", &out) != 0) return std::nullopt;
    return out;
}

bool SecretToolBackend::remove(const std::string& service, const std::string& account) {
    return runSecretTool({"clear", "service", service, "account", account}, "", nullptr) == 0;
}

SecureStore& SecureStore::shared() {
    // Never destroyed: SDK threads may read a secret while the process exits.
    static std::mutex mu;
    static auto* byDir = new std::map<fs::path, std::unique_ptr<SecureStore>>;
    fs::path dir = dataDirectory() / "Keychain";
    std::lock_guard<std::mutex> lk(mu);
    auto& slot = (*byDir)[dir];
    // The backend is chosen once per folder, under the lock, so changing TEV_KEYCHAIN later has no
    // effect on it. Slots are never erased, which keeps returned references valid.
    if (!slot) {
        const char* pref = std::getenv("TEV_KEYCHAIN");
        bool fileOnly = pref && std::string(pref) == "file";
        if (!fileOnly && SecretToolBackend::available())
            slot = std::make_unique<SecureStore>(std::make_unique<SecretToolBackend>());
        else
            slot = std::make_unique<SecureStore>(std::make_unique<FileSecureBackend>(dir));
    }
    return *slot;
}

SecureStore::SecureStore(std::unique_ptr<SecureBackend> backend) : backend_(std::move(backend)) {}

bool SecureStore::setString(const std::string& service, const std::string& account, const std::string& secret) {
    return backend_->set(service, account, secret);
}

std::optional<std::string> SecureStore::stringFor(const std::string& service, const std::string& account) {
    return backend_->get(service, account);
}

bool SecureStore::remove(const std::string& service, const std::string& account) {
    return backend_->remove(service, account);
}

}  // namespace tev::store
