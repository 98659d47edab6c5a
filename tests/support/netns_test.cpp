// The test namespace itself: broadcast stays inside and test cloud names are loopback.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(NetnsTest, BroadcastToDiscoveryPortReachesListenerInNamespace) {
    ASSERT_STREQ(getenv("TEV_NETNS"), "1") << "tests must run under tests/support/netns-run";
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    int on = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(12414);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(12414);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const char msg[] = "discover";
    ASSERT_EQ(sendto(tx, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(msg)))
        << strerror(errno);

    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[64] = {};
    ASSERT_EQ(recv(rx, buf, sizeof(buf), 0), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_STREQ(buf, msg);
    close(rx);
    close(tx);
}

TEST(NetnsTest, TestCloudNamesResolveToLoopback) {
    for (const char* name : {"openapi.tev.test", "site.tev.test", "m2m.tev.test"}) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        ASSERT_EQ(getaddrinfo(name, nullptr, &hints, &res), 0) << name;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, "127.0.0.1") << name;
        freeaddrinfo(res);
    }
}

// netns-run leaves no hosts file in its temporary folder and no command running, however it
// ends. It runs nested here (root in this namespace), its folder a private one.
struct Ending {
    const char* name;
    int signal;  // 0: the command ends by itself
    bool group;  // sent to the process group, as a terminal's Ctrl-C is
};

class NetnsRunEndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(NetnsRunEndingTest, LeavesNoFileBehind) {
    namespace fs = std::filesystem;
    const Ending e = GetParam();
    char dirTemplate[] = "/tmp/netns-run-test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr) << strerror(errno);
    const fs::path dir = dirTemplate;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // What the command leaves in its TMPDIR goes with the run.
    const std::string body = std::string("echo $$; grep -c SigIgn:.*[2367abef]$ /proc/self/status; "
                                         "touch \"$TMPDIR/left-behind\"; exec sleep ") +
                             (e.signal ? "60" : "0");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("TMPDIR", dir.c_str(), 1);
        execl(TEV_SOURCE_DIR "/tests/support/netns-run", "netns-run", "sh", "-c", body.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    ASSERT_NE(in, nullptr);
    long inner = 0, ignoresInt = -1;
    ASSERT_EQ(fscanf(in, "%ld %ld", &inner, &ignoresInt), 2);
    EXPECT_EQ(ignoresInt, 0) << "the command must not inherit an ignored SIGINT";
    if (e.signal) kill(e.group ? -pid : pid, e.signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (e.signal == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The command was stopped with the script: it may take a moment to die, and until
    // something reaps it a zombie still answers kill(0), so look at its state.
    auto gone = [&] {
        std::FILE* st = std::fopen(("/proc/" + std::to_string(inner) + "/stat").c_str(), "r");
        if (st == nullptr) return true;
        char state = 0;
        int n = std::fscanf(st, "%*d (%*[^)]) %c", &state);
        std::fclose(st);
        return n == 1 && state == 'Z';
    };
    bool ended = false;
    for (int i = 0; i < 300 && !(ended = gone()); ++i) usleep(100000);
    EXPECT_TRUE(ended) << "the command outlived the script";
    if (inner > 0) kill(static_cast<pid_t>(inner), SIGKILL);  // one the script left running
    fclose(in);
    EXPECT_TRUE(fs::is_empty(dir)) << e.name;
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Endings, NetnsRunEndingTest,
                         ::testing::Values(Ending{"normal", 0, false}, Ending{"SIGTERM", SIGTERM, false},
                                           Ending{"SIGINT", SIGINT, true}, Ending{"SIGINTToTheScript", SIGINT, false},
                                           Ending{"SIGHUP", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
