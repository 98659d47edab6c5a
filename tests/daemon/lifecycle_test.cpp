// Start, stop and restart of the daemon in one process, a select woken by a signal, and the
// system-information line on virtual time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "entry/mainEntry.h"
#include "process/processEvent.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

namespace {
// Returns the whole file, or an empty string when it cannot be opened, so a log not yet written
// simply counts as zero matches.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

// Runs the daemon twice in this process. The first run is given a client, a subscription and a
// pending event, so that the empty tables after the stop and in the second run mean something.
TEST(LifecycleTest, StopEndsTheLoopWithinAboutOnePassAndARestartHasEmptyTables) {
    // Bound without SO_REUSEADDR, so it has port 2415 to itself. It must be in place before the
    // daemon starts and closed before the second start, whose event list is expected to be empty.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);  // keeps an event pending at the stop
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2415);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    {
        DaemonRunner daemon;
        daemon.start();
        ChannelClient c;
        ASSERT_TRUE(c.connect());
        json hs = ChannelClient::handshakeRequest(DaemonRunner::kKey);
        // Gives the client record a user and a device, values that would be recognisable if they
        // turned up in the next run.
        hs["uid"] = "u";
        hs["token"] = "t";
        hs["devices"] = json::array({{{"mac", "M"}, {"did", "d"}}});
        c.send(hs);
        ASSERT_EQ(c.readCmd(1002).value_or(json()).value("errorCode", -1), 0);
        // While the loop runs, the state is reached through onDaemon; it is read directly only
        // once stop() has returned.
        daemon.onDaemon([](TevDaemonState& s) {
            EXPECT_NE(s.clientList, nullptr);
            EXPECT_NE(s.eventList, nullptr);
        });
        std::uint64_t before = daemon.passes();
        EXPECT_EQ(daemon.stop(), 0);
        // Two allows for the pass under way when the stop was asked for and one more after it.
        EXPECT_LE(daemon.passes() - before, 2u);
        EXPECT_TRUE(c.waitClosed());
        // Nothing of the run survives it, the events included.
        const TevDaemonState& s = TevWifiSDKGetDaemonState();
        EXPECT_EQ(s.clientList, nullptr);
        EXPECT_EQ(s.eventList, nullptr);
        EXPECT_EQ(s.clientListenFd, 0);
        EXPECT_EQ(s.deviceUDPListenFd, 0);
        EXPECT_EQ(s.discoverFd, 0);
        EXPECT_FALSE(TevWifiSDKIsDaemonRunning());
    }
    close(holder);
    DaemonRunner again;
    again.start();
    again.onDaemon([](TevDaemonState& s) {
        EXPECT_EQ(s.eventList, nullptr);
        EXPECT_EQ(s.clientList, nullptr);
    });
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    // This client sent neither uid nor devices, so "u" or a subscription in its record could only
    // have come from the first run.
    again.onDaemon([](TevDaemonState& s) {
        ASSERT_NE(s.clientList, nullptr);
        EXPECT_STREQ(s.clientList->uid, "");
        EXPECT_EQ(s.clientList->subscribeList, nullptr);
    });
    EXPECT_EQ(again.stop(), 0);
}

// The refused start leaves the live daemon's records alone: its options (network flags, phone
// facts, cache folder, key) are not even read.
TEST(LifecycleTest, ASecondDaemonWhileOneRunsIsRefused) {
    DaemonRunner daemon;
    daemon.start({"-phoneModel", "first-model"});
    systemInfo_t before{};
    // Copies the structure by value, giving the later comparison a fixed picture of the flags
    // before the second start.
    daemon.onDaemon([&](TevDaemonState&) { before = *TevWifiSDKGetSystemInfo(); });
    tevtest::TempDir dir;
    std::vector<std::string> words = {"-netDisable", "true",        "-netFree",       "false",
                                      "-phoneModel", "intruder",    "-fileCachePath", dir.path(),
                                      "-channelKey", "intruder-key", "-internetReachable", "false"};
    // The pointers lead into the strings of words, which must therefore stay alive and unchanged
    // until mainEntry has returned. There is no program name in front: the first element is
    // already an option.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // Called on the test's own thread while the first daemon runs on another; the refusal returns
    // at once, where an accepted start would go into the loop and block the test.
    EXPECT_EQ(mainEntry(static_cast<int>(argv.size()), argv.data()), -1);
    daemon.onDaemon([&](TevDaemonState&) {
        const systemInfo_t* now = TevWifiSDKGetSystemInfo();
        EXPECT_EQ(now->netFree, before.netFree);
        EXPECT_EQ(now->netDisable, before.netDisable);
        EXPECT_EQ(now->internetReachable, before.internetReachable);
        EXPECT_STREQ(now->phoneModel, "first-model");
        EXPECT_STREQ(now->fileCachePath, before.fileCachePath);
    });
    // The key is checked from both sides: the first one is still accepted and the one offered by
    // the refused start is not.
    EXPECT_TRUE(TevWifiSDKCheckChannelKey(DaemonRunner::kKey));
    EXPECT_FALSE(TevWifiSDKCheckChannelKey("intruder-key"));
    EXPECT_TRUE(TevWifiSDKIsDaemonRunning());
    EXPECT_EQ(daemon.stop(), 0);
}

// An unusable start gives the flag back, so a later start with good options runs.
TEST(LifecycleTest, AStartWithUnusableOptionsLeavesTheWayFree) {
    // The option stands last, with no value behind it, which makes the start unusable before any
    // loop begins.
    std::string opt = "-fileCachePath";
    char* argv[] = {opt.data()};
    EXPECT_EQ(mainEntry(1, argv), -1);
    EXPECT_FALSE(TevWifiSDKIsDaemonRunning());
    DaemonRunner daemon;
    daemon.start();
    EXPECT_TRUE(TevWifiSDKIsDaemonRunning());
    EXPECT_EQ(daemon.stop(), 0);
}

namespace {
// Does nothing, but has to exist: by default SIGUSR1 ends the process, and an ignored signal would
// not interrupt select.
void onUsr1(int) {}
}  // namespace

TEST(LifecycleTest, SelectInterruptedBySignalIsRetried) {
    struct sigaction sa{};
    sa.sa_handler = onUsr1;  // no SA_RESTART: select returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    DaemonRunner daemon;
    daemon.start();
    for (int i = 0; i < 5; ++i) {
        // Aimed at the daemon's thread. A signal sent to the process could be delivered to the
        // test's thread instead and leave select undisturbed.
        pthread_kill(daemon.thread().native_handle(), SIGUSR1);
        // Another pass after each signal shows that the loop went on; the loop then repeats this
        // five times.
        daemon.waitPasses(1);
    }
    EXPECT_TRUE(TevWifiSDKIsDaemonRunning());
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    EXPECT_EQ(daemon.stop(), 0);
    // Handlers belong to the whole process, so the default is put back for later tests, and only
    // after the daemon has stopped.
    signal(SIGUSR1, SIG_DFL);
}

// The first line appears at the start, none is added at 59 seconds, and the second comes at 60.
// The clock is declared before the daemon and so outlives it.
TEST(LifecycleTest, SystemInfoLineEverySixtySeconds) {
    tev::clock::ScopedVirtualClock clock;
    DaemonRunner daemon;
    daemon.start({"-phoneModel", "bench-model"});
    std::string log = daemon.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    daemon.waitPasses(1);
    EXPECT_EQ(count(readFile(log), "System Info => inForeground:1,netFree:1"), 1);
    clock->advance(std::chrono::seconds(59));
    // A pass already under way may have read the time before the advance; the second one surely
    // begins after it, so a line that is due has been written.
    daemon.waitPasses(2);
    EXPECT_EQ(count(readFile(log), "System Info =>"), 1);
    clock->advance(std::chrono::seconds(1));
    daemon.waitPasses(2);
    std::string text = readFile(log);
    EXPECT_EQ(count(text, "System Info =>"), 2);
    EXPECT_NE(text.find("phoneModel:bench-model"), std::string::npos);
    EXPECT_NE(text.find("TevWifiSDKDaemonVersion:02.16080311"), std::string::npos);
    EXPECT_EQ(daemon.stop(), 0);
}

namespace {
// Starts the stand-alone daemon with the words and, when given, TEV_CHANNEL_KEY.
pid_t startTool(const std::vector<std::string>& words, const char* envKey, const std::string& errFile = "") {
    std::string tool = std::string(TEV_BINARY_DIR) + "/tools/tev-daemon";
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child ends with _exit, which skips the exit handlers and buffered output inherited from
    // the test. 126 and 127 stand for a failed redirection and a failed exec, apart from the 0 and
    // 2 expected of the tool itself.
    if (!errFile.empty() && std::freopen(errFile.c_str(), "w", stderr) == nullptr) _exit(126);
    // Clears the variable when no key is given, so one set in the environment of the test run
    // cannot reach the tool.
    if (envKey != nullptr) setenv("TEV_CHANNEL_KEY", envKey, 1); else unsetenv("TEV_CHANNEL_KEY");
    std::vector<char*> argv{tool.data()};
    // execv wants pointers to writable characters, which the const words cannot give. It also
    // needs the null pointer added after the last word.
    std::vector<std::string> copy = words;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
}
}  // namespace

// The key reaches the stand-alone daemon through the environment or a file, never its
// command line (which every local user can read in the process list).
TEST(LifecycleTest, TevDaemonToolTakesItsKeyFromEnvironmentOrFileAndStopsOnSigterm) {
    // Both rounds use the same key and differ in the way it travels. In the file round the
    // environment variable is unset, so a successful handshake proves that the file was read.
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "key file" : "environment");
        tevtest::TempDir dir;
        std::vector<std::string> words = {"-fileCachePath", dir.path()};
        if (fromFile) {
            std::string keyFile = dir.path() + "/key";
            // The temporary stream closes at the end of this statement, so the content is on disk
            // before the tool starts. The handshake uses the key without the newline, which shows
            // that the line end is not part of it.
            std::ofstream(keyFile) << "tool-key-42\n";
            ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
            words.insert(words.end(), {"-channelKeyFile", keyFile});
        }
        pid_t pid = startTool(words, fromFile ? nullptr : "tool-key-42");
        ASSERT_GT(pid, 0);
        ChannelClient c;
        bool connected = false;
        // The tool needs a moment before it listens. Up to 500 tries with 20 ms between them allow
        // about ten seconds, and a quick start ends the wait early.
        for (int i = 0; i < 500 && !connected; ++i) {
            connected = c.connect();
            if (!connected) usleep(20000);
        }
        ASSERT_TRUE(connected);
        EXPECT_EQ(c.handshake("tool-key-42").value("errorCode", -1), 0);
        // The connection itself is accepted; a wrong key is turned down in the handshake, with
        // error 8002.
        ChannelClient wrong;
        ASSERT_TRUE(wrong.connect());
        EXPECT_EQ(wrong.handshake("other").value("errorCode", -1), 8002);
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Tells an orderly end from death by the signal: a process killed by SIGTERM has no exit
        // status, and WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A key file that group or others can read (or write) is no secret, and a FIFO in its place
// (no writer ever comes) must not hold the start: the tool says so and does not start.
TEST(LifecycleTest, TevDaemonToolRefusesAnUnusableKeyFile) {
    // Each regular file has one permission bit more than 0600, so reading and writing are tried
    // for group and others separately. The FIFO has the accepted mode 0600, which leaves its type
    // as the reason for refusal; its message is checked in two pieces because the path stands
    // between them.
    const struct {
        mode_t mode;
        bool fifo;
        std::vector<std::string> said;
    } cases[] = {
        {0640, false, {"open to group or others", "chmod 600"}},
        {0604, false, {"open to group or others", "chmod 600"}},
        {0620, false, {"open to group or others", "chmod 600"}},
        {0602, false, {"open to group or others", "chmod 600"}},
        {0600, true, {"tev-daemon: the channel key file ", " is not a regular file"}},
    };
    for (const auto& c : cases) {
        char what[32];
        std::snprintf(what, sizeof what, "%s %03o", c.fifo ? "fifo" : "file", static_cast<unsigned>(c.mode));
        SCOPED_TRACE(what);
        tevtest::TempDir dir;
        std::string keyFile = dir.path() + "/key";
        if (c.fifo) {
            ASSERT_EQ(mkfifo(keyFile.c_str(), c.mode), 0);
        } else {
            std::ofstream(keyFile) << "tool-key-42\n";
            // Set explicitly because the mode of a newly created file depends on the umask of the
            // test run.
            ASSERT_EQ(chmod(keyFile.c_str(), c.mode), 0);
        }
        std::string err = dir.path() + "/stderr";
        pid_t pid = startTool({"-fileCachePath", dir.path(), "-channelKeyFile", keyFile}, nullptr, err);
        ASSERT_GT(pid, 0);
        int status = 0;
        pid_t done = 0;
        // A tool that took the key would run on: it gets generous time to refuse, then is stopped.
        for (int i = 0; i < 600 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) usleep(50000);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie is left; the failure is recorded and the
            // remaining rows still run.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the tool neither refused the key file nor ended";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status));
        // The tool's own code for a refused start, which also rules out the 126 and 127 that
        // startTool uses when it cannot launch the tool.
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::string text = readFile(err);
        for (const auto& words : c.said) EXPECT_NE(text.find(words), std::string::npos) << text;
    }
}

TEST(LifecycleTest, TevDaemonToolRefusesAKeyOnItsCommandLine) {
    tevtest::TempDir dir;
    // No environment key and no key file are given, so the command line is the single source, and
    // the tool ends with the same code 2 as for an unusable key file.
    pid_t pid = startTool({"-fileCachePath", dir.path(), "-channelKey", "tool-key-42"}, nullptr);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
