/*
 * Talks to the child process through pipes and a temporary folder. The child's standard output
 * delivers one READY line with the ports, the routes go to it as a JSON file, and each request
 * comes back as a numbered set of files. The FakeCloud constructor blocks until the READY line is
 * there, so the ports are valid once it returns; the destructor ends the child and waits for it.
 * The certificates are shared by all instances in the process.
 */
#pragma once
// C++ side of tests/support/fake_cloud.py: starts it (HTTP, and HTTPS with the test PKI),
// scripts its routes and reads back what arrived, byte for byte. Header-only so that every
// suite can include "support/fake_cloud.h".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/textFile.h"
#include "support/wait.h"

extern char** environ;

namespace tev::test {

inline std::string makeTempDir(const std::string& tag) {
    std::string templ = tempBase() + "/tev-" + tag + "-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Polls `cond` every few milliseconds of real time, up to `limit`; for waiting on other
// threads and processes, never for measuring a duration under test.
template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(kPatienceMs)) {
    return eventually(cond, static_cast<int>(limit.count()));
}

struct TestPki {
    std::string dir, caFile, otherCaFile, certFile, keyFile;
};

// Made once per test process by tests/support/make_test_certs.sh.
inline const TestPki& testPki() {
    // A local static is initialised once even when several threads arrive together. If the script
    // fails and this throws, the next call tries again.
    static TestPki pki = [] {
        TestPki p;
        p.dir = makeTempDir("pki");
        std::string cmd = std::string(TEV_SOURCE_DIR) + "/tests/support/make_test_certs.sh " + p.dir;
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_certs.sh failed");
        p.caFile = p.dir + "/ca.pem";
        p.otherCaFile = p.dir + "/other-ca.pem";
        p.certFile = p.dir + "/server.pem";
        p.keyFile = p.dir + "/server.key";
        return p;
    }();
    return pki;
}

struct RecordedRequest {
    std::string scheme, method, path;
    std::string head;  // request line and headers as received, blank line included
    std::string body;  // body bytes
};

class FakeCloud {
public:
    // stateSeed: the JSON seed of the stateful mode (fake_cloud_state.py); empty for none.
    // httpsPort: 0 picks a free port; 443 serves the product's default TLS port (inside the
    // test's own namespace).
    explicit FakeCloud(bool https = true, const std::string& stateSeed = "", int httpsPort = 0) {
        dir_ = makeTempDir("cloud");
        records_ = dir_ + "/records";
        routes_ = dir_ + "/routes.json";
        // The routes file exists before the child is started with its path; an empty object stands
        // for no routes yet.
        writeFile(routes_, "{}");
        std::vector<std::string> args = {"python3", std::string(TEV_SOURCE_DIR) + "/tests/support/fake_cloud.py",
                                         "--record-dir", records_, "--routes", routes_, "--http-port", "0"};
        if (!stateSeed.empty()) {
            writeFile(dir_ + "/state.json", stateSeed);
            args.insert(args.end(), {"--state", dir_ + "/state.json"});
        }
        if (https) {
            const TestPki& pki = testPki();
            args.insert(args.end(), {"--https-port", std::to_string(httpsPort), "--cert", pki.certFile, "--key", pki.keyFile});
        }
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of the child except for the two copies made by
        // dup2, which do not carry the flag. Otherwise the child would hold the write end of its
        // own standard input and could never see EOF on it.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must not change from here until
        // the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // With the parent's copy of the write end closed, a child that dies early gives EOF in the
        // loop below instead of a wait for the full time-out.
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start fake_cloud.py");
        }
        std::string line;
        struct pollfd p{out[0], POLLIN, 0};
        // The line may arrive in pieces, so reading goes on until the newline. The time limit
        // applies to each wait, not to the sum.
        while (line.find('\n') == std::string::npos && poll(&p, 1, kProcessPatienceMs) > 0) {
            char c[256];
            ssize_t n = read(out[0], c, sizeof(c));
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        // Both numbers must be present even when HTTPS was not asked for; anything else is treated
        // as a failed start, and the text received goes into the exception.
        if (std::sscanf(line.c_str(), "READY http=%d https=%d", &httpPort_, &httpsPort_) != 2) {
            // The destructor does not run for an object whose constructor throws, so the child has
            // to be ended here.
            stop();
            throw std::runtime_error("fake_cloud.py did not start: " + line);
        }
    }
    ~FakeCloud() { stop(); }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }
    const std::string& dir() const { return dir_; }

    // Replaces the routes (see fake_cloud.py); takes effect with the next request.
    void setRoutes(const std::string& json) {
        std::lock_guard<std::mutex> lk(mu_);
        std::string tmp = routes_ + ".tmp" + std::to_string(++routesVersion_);
        writeFile(tmp, json);
        // The text is written to a second file in the same folder and renamed over the old one.
        // The rename is atomic, so a reader finds either the old routes or the new ones, never
        // half a file.
        std::rename(tmp.c_str(), routes_.c_str());
    }

    std::vector<RecordedRequest> requests() const {
        std::vector<RecordedRequest> out;
        for (int n = 1;; ++n) {
            char base[32];
            std::snprintf(base, sizeof(base), "/%04d", n);
            std::string prefix = records_ + base;
            // Numbers start at 1 with at least four digits, so the seventh request is "/0007". The
            // first number without a .meta file ends the list, which means the numbering must have
            // no gaps and .head and .body must be in place by the time .meta appears.
            if (!fileExists(prefix + ".meta")) break;
            RecordedRequest r;
            std::istringstream meta(readFile(prefix + ".meta"));
            // The three fields are split at white space, so the path is taken up to its first
            // blank.
            meta >> r.scheme >> r.method >> r.path;
            r.head = readFile(prefix + ".head");
            r.body = readFile(prefix + ".body");
            out.push_back(std::move(r));
        }
        return out;
    }

    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        // Each poll reads all the records again. More than `n` requests also satisfy it, so a test
        // that wants an exact count must check requests() itself.
        return waitUntil([&] { return requests().size() >= n; }, limit);
    }

private:
    void stop() {
        // Standard input is closed before the signal. Both handles are then reset to -1, so a
        // second call does nothing.
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waits until the child is really gone, which also keeps it from staying behind as a
            // zombie.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string dir_, records_, routes_;
    int httpPort_ = 0, httpsPort_ = 0;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int routesVersion_ = 0;
    // Held by setRoutes() for the version counter and the file swap; requests() reads the record
    // files without it.
    std::mutex mu_;
};

}  // namespace tev::test
