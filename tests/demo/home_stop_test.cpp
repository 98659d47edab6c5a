// Stopping the demo home is bounded whatever holds on: an app that ignores SIGTERM, a
// client idle on the home's control socket, a client idle on the cloud's port, and the
// signal arriving many times at once. Afterwards nothing
// of the home runs in the test's namespace and its control socket is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "support/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tev::test::eventually;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pids of the processes in this process's network namespace, but this process and its
// ancestors (netns-run's shell).
std::set<pid_t> othersInNamespace() {
    const std::string mine = fs::read_symlink("/proc/self/ns/net").string();
    std::set<pid_t> ancestors;
    for (pid_t p = getpid(); p > 1;) {
        ancestors.insert(p);
        std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) break;
        p = std::atoi(stat.c_str() + close + 4);  // ") S PPID"
    }
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto ns = fs::read_symlink(e.path() / "ns" / "net", ec);
        if (ec || ns.string() != mine) continue;
        std::string stat = readFile(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
        pid_t pid = std::atoi(name.c_str());
        if (!ancestors.count(pid)) out.insert(pid);
    }
    return out;
}

int connectTo(int family, const std::string& where) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_UNIX) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        where.copy(a.sun_path, sizeof(a.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(where)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    }
    close(fd);
    return -1;
}

TEST(DemoHomeStop, EndsWithinItsDeadlineAndLeavesNothing) {
    std::string dir = tev::test::tempBase() + "/demo-stop.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_TRUE(othersInNamespace().empty()) << "the test's namespace is not its own";

    // The "app": a process that ignores SIGTERM and SIGINT, as a frozen one would not answer.
    const std::string appPid = dir + "/app.pid";
    const std::string app = "echo $$ > " + appPid + "; trap '' TERM INT; while :; do sleep 1; done";
    const std::string script = std::string(TEV_SOURCE_DIR) + "/tools/demo_home.py";
    std::vector<std::string> args = {"python3", script, "--dir", dir + "/home", "--", "sh", "-c", app};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t home = -1;
    ASSERT_EQ(posix_spawnp(&home, "python3", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string lines;
    ASSERT_TRUE(eventually(
        [&] {
            char buf[4096];
            fcntl(out[0], F_SETFL, O_NONBLOCK);
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n > 0) lines.append(buf, static_cast<size_t>(n));
            return lines.find("DEMO-HOME READY") != std::string::npos;
        },
        tev::test::kProcessPatienceMs))
        << lines;
    ASSERT_TRUE(eventually([&] { return fs::exists(appPid) && !readFile(appPid).empty(); }));
    const pid_t appProcess = std::atoi(readFile(appPid).c_str());
    EXPECT_GE(othersInNamespace().size(), 4u) << "the home, its broker, purifiers and app";

    // Clients that hold on and say nothing.
    int control = connectTo(AF_UNIX, dir + "/home/home.sock");
    int cloud = connectTo(AF_INET, "80");
    EXPECT_GE(control, 0);
    EXPECT_GE(cloud, 0);

    // The stop signal arrives more than once (run.sh signals the group, netns-run passes it
    // on), here as a burst: a handler that took a lock the interrupted main thread held
    // would wait for ever.
    for (int i = 0; i < 2000; ++i) {
        kill(home, SIGINT);
        usleep(100);
    }
    int status = 0;
    pid_t ended = 0;
    EXPECT_TRUE(eventually([&] { return (ended = waitpid(home, &status, WNOHANG)) == home; }, 60000))
        << "the home did not end";
    if (ended != home) {
        kill(home, SIGKILL);
        waitpid(home, &status, 0);
    }
    // Orphans are reaped by the namespace's init; wait for that.
    EXPECT_TRUE(eventually([&] { return othersInNamespace().empty(); }, 30000))
        << othersInNamespace().size() << " processes left, the app among them: " << (kill(appProcess, 0) == 0);
    EXPECT_FALSE(fs::exists(dir + "/home/home.sock"));
    if (control >= 0) close(control);
    if (cloud >= 0) close(cloud);
}

}  // namespace
