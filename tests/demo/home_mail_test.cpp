// A password reset by e-mail in the demo home: no mail leaves the namespace, so the home's
// terminal shows what the mail says, as it shows the SMS codes, and the mail's link finishes
// the reset: its page takes the new password once, and the account signs in with it. The
// link is opened as run.sh lets a browser outside the namespace open it: through the
// forwarder on 127.0.0.1 and the home's Unix socket, which let the reset page through and
// nothing else of the cloud. The forwarder ends with its parent, however that ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "support/wait.h"

extern char** environ;

namespace {

using tev::test::eventually;

struct Answer {
    int status = 0;
    std::string body;
};

// One request to 127.0.0.1:`port`: the home's cloud on 80, as the SDK's plain HTTP calls go,
// or the forwarder's port, as a browser opens the mail's link.
Answer request(const std::string& method, const std::string& path, const std::string& body,
               const std::string& type = "application/json", int port = 80) {
    Answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return a;
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string out = method + " " + path + " HTTP/1.1\r\nHost: openapi.tev.test\r\nContent-Type: " + type +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        close(fd);
        return a;
    }
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) in.append(buf, static_cast<size_t>(n));
    close(fd);
    if (in.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(in.c_str() + 9);
    const auto head = in.find("\r\n\r\n");
    if (head != std::string::npos) a.body = in.substr(head + 4);
    return a;
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    close(fd);
    return ok;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* fa = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], fa, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void reap(pid_t pid, int ms = 60000) {
    int status = 0;
    if (pid > 0 && !eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// The forwarder as run.sh starts it, its parent a shell that waits for it (run.sh, which
// kills it at its end). Returns the shell; `port` is the forwarder's once it listens.
pid_t startForwarder(const std::string& dir, int& port) {
    const std::string script = std::string(TEV_SOURCE_DIR) + "/tools/demo_link.py";
    const pid_t sh = spawn({"bash", "-c", "python3 \"$0\" --socket \"$1/home/link.sock\" --port-file \"$1/link.port\""
                                          " </dev/null & echo $! >\"$1/link.pid\"; wait",
                            script, dir});
    port = 0;
    if (sh > 0) eventually([&] { return (port = std::atoi(slurp(dir + "/link.port").c_str())) > 0; }, 30000);
    return sh;
}

class DemoHomeMail : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tev::test::tempBase() + "/demo-mail.XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        forwarder_ = startForwarder(dir_, port_);
        ASSERT_GT(port_, 0);
        const std::string script = std::string(TEV_SOURCE_DIR) + "/tools/demo_home.py";
        std::vector<std::string> args = {"python3", script, "--dir", dir_ + "/home", "--link-port",
                                         std::to_string(port_)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        ASSERT_EQ(posix_spawnp(&home_, "python3", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        stdin_ = in[1];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        ASSERT_TRUE(shown("DEMO-HOME READY", tev::test::kProcessPatienceMs)) << terminal_;
    }
    void TearDown() override {
        // Its standard input closed, the home stops by itself.
        if (stdin_ >= 0) close(stdin_);
        if (home_ > 0) {
            int status = 0;
            if (!eventually([&] { return waitpid(home_, &status, WNOHANG) == home_; }, 60000)) {
                kill(home_, SIGKILL);
                waitpid(home_, &status, 0);
            }
        }
        if (out_ >= 0) close(out_);
        if (forwarder_ > 0) {
            const pid_t fwd = std::atoi(slurp(dir_ + "/link.pid").c_str());
            if (fwd > 0) kill(fwd, SIGTERM);  // as run.sh ends it
            reap(forwarder_);
        }
    }
    // Whether the terminal shows `text`, within `ms`.
    bool shown(const std::string& text, int ms = 30000) {
        return eventually(
            [&] {
                char buf[4096];
                for (ssize_t n; (n = read(out_, buf, sizeof(buf))) > 0;) terminal_.append(buf, static_cast<size_t>(n));
                return terminal_.find(text) != std::string::npos;
            },
            ms);
    }
    std::string dir_;
    pid_t forwarder_ = -1;
    int port_ = 0;
    pid_t home_ = -1;
    int out_ = -1, stdin_ = -1;
    std::string terminal_;
};

TEST_F(DemoHomeMail, TheResetMailsLinkIsShownAndSetsTheNewPasswordOnce) {
    const std::string mail = "newcomer@demo.cc";
    ASSERT_EQ(request("POST", "/app/users", "{\"email\":\"" + mail + "\",\"password\":\"first-pw1\", \"lang\":\"zh-CN\"}")
                  .status,
              201);
    // An address nobody registered gets no mail.
    EXPECT_NE(request("POST", "/app/reset_password", "{\"email\":\"nobody@demo.cc\"}").status, 200);
    ASSERT_EQ(request("POST", "/app/reset_password", "{\"email\":\"" + mail + "\"}").status, 200);

    const std::string said = "Password reset mail for " + mail + ": open http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(shown(said)) << terminal_;
    EXPECT_EQ(terminal_.find("nobody@demo.cc"), std::string::npos) << terminal_;
    const auto at = terminal_.find(said) + said.size();
    const std::string path = terminal_.substr(at, terminal_.find(' ', at) - at);
    ASSERT_EQ(path.rfind("/reset_password?code=", 0), 0u) << terminal_;
    const std::string code = path.substr(path.find('=') + 1);
    EXPECT_NE(terminal_.find("(code " + code + ")"), std::string::npos) << terminal_;

    const std::string form = "application/x-www-form-urlencoded";
    // Through the link only the reset page is reached: not the API, not the cloud's own state
    // (the users' passwords); none of these reaches the cloud.
    for (const auto& [method, what] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/_control/state"},
             {"POST", "/_control/state"},
             {"POST", "/app/login"},
             {"POST", "/app/users"},
             {"GET", "/reset_password/../_control/state"},
             {"GET", "/favicon.ico"}}) {
        const Answer no = request(method, what, "{\"username\":\"" + mail + "\",\"password\":\"first-pw1\"}",
                                  "application/json", port_);
        EXPECT_EQ(no.status, 404) << method << " " << what;
        EXPECT_EQ(no.body.find("first-pw1"), std::string::npos) << method << " " << what;
    }
    EXPECT_EQ(request("GET", "/_control/requests", "").body.find("favicon"), std::string::npos);

    const Answer page = request("GET", path, "", form, port_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("name=\"new_pwd\""), std::string::npos) << page.body;
    EXPECT_EQ(request("POST", "/reset_password", "code=" + code + "&new_pwd=second-pw2", form, port_).status, 200);
    EXPECT_EQ(request("POST", "/app/login", "{\"username\":\"" + mail + "\",\"password\":\"second-pw2\"}").status, 200);
    EXPECT_NE(request("POST", "/app/login", "{\"username\":\"" + mail + "\",\"password\":\"first-pw1\"}").status, 200);
    // The link is spent.
    EXPECT_NE(request("POST", "/reset_password", "code=" + code + "&new_pwd=third-pw3", form, port_).status, 200);
    EXPECT_EQ(request("POST", "/app/login", "{\"username\":\"" + mail + "\",\"password\":\"second-pw2\"}").status, 200);
}

// Without the home the forwarder says so; killed outright, its parent takes it along.
TEST(DemoLink, AnswersWithoutTheHomeAndEndsWithItsParent) {
    std::string dir = tev::test::tempBase() + "/demo-link.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    int port = 0;
    const pid_t sh = startForwarder(dir, port);
    ASSERT_GT(sh, 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(request("GET", "/reset_password?code=x", "", "text/plain", port).status, 503);
    kill(sh, SIGKILL);
    reap(sh);
    EXPECT_TRUE(eventually([&] { return !accepts(port); }, 30000));
    const pid_t fwd = std::atoi(slurp(dir + "/link.pid").c_str());
    if (fwd > 0 && accepts(port)) kill(fwd, SIGKILL);
}

}  // namespace
