// The command channel against local processes without the key: connecting, not speaking,
// speaking nonsense or connecting over and over never takes the keyed client's connection;
// only a keyed handshake does, at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "coreData/clientNode.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

class HostileChannelTest : public tevtest::HandshakenClientTest {
protected:
    // A request the keyed client makes; true when it is answered on the same connection.
    bool served(int sn) {
        client_.send(json{{"cmd", 1029}, {"sn", sn}, {"mac", "ACCF23FFFFFF"}, {"did", ""}});
        auto ack = client_.readCmd(1030);
        return ack.has_value() && ack->value("sn", -1) == sn && !client_.closedByPeer();
    }
};

TEST_F(HostileChannelTest, ThousandConnectCloseCyclesFromAnotherProcessNeverDisconnectTheClient) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(20017);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 1000; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) _exit(1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && i % 3 == 1) {
                // Some of them say something before they go.
                const char junk[] = "\x00\x00\x00\x0b{\"cmd\":1001}";
                (void)!send(fd, junk, sizeof(junk) - 1, MSG_NOSIGNAL);
            }
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(served(11));
    // Nothing of the cycles is left waiting once the daemon has read their ends.
    EXPECT_TRUE(daemon_->waitUntil([](TevDaemonState& s) { return s.pendingClientList == nullptr; }));
    EXPECT_TRUE(served(12));
}

// Connections that wait in the listener's backlog are taken in one pass, not one a pass: a
// peer connecting faster than the passes run would otherwise fill the backlog, and every
// further connect would wait a second for its SYN to be sent again.
TEST_F(HostileChannelTest, ConnectionsWaitingInTheBacklogAreTakenInOnePass) {
    constexpr int kWaiting = 10;
    std::vector<int> fds;
    // Both run on the daemon thread: the connections are made at the end of one pass (so they
    // all wait for the same select), and counted at the end of the next.
    bool armed = false;
    int pending = -1;
    auto counted = daemon_->whenTrue([&](TevDaemonState& s) {
        if (!armed) {
            armed = fds.size() == static_cast<size_t>(kWaiting);
            return false;
        }
        pending = 0;
        for (clientNode_t* p = s.pendingClientList; p != nullptr; p = p->next) ++pending;
        return true;
    });
    daemon_->onDaemon([&](TevDaemonState&) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(20017);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < kWaiting; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) fds.push_back(fd);
            else if (fd >= 0) close(fd);
        }
    });
    ASSERT_EQ(fds.size(), static_cast<size_t>(kWaiting));
    ASSERT_EQ(counted.wait_for(std::chrono::milliseconds(tev::test::kPatienceMs)), std::future_status::ready);
    // One a pass would leave 1 here; loopback connects are in the backlog when connect
    // returns, so normally all of them are taken.
    EXPECT_GT(pending, 1);
    EXPECT_LE(pending, kWaiting);
    for (int fd : fds) close(fd);
    EXPECT_TRUE(daemon_->waitUntil([](TevDaemonState& s) { return s.pendingClientList == nullptr; }));
    EXPECT_TRUE(served(41));
}

TEST_F(HostileChannelTest, KeylessConnectionsAreRefusedOrTimedOutAndTheClientStays) {
    // Says nothing: closed within a few seconds.
    ChannelClient silent;
    ASSERT_TRUE(silent.connect());
    // Asks before the handshake, with a cmd at the top of the int range: 8002 and closed.
    ChannelClient early;
    ASSERT_TRUE(early.connect());
    early.sendBody(R"({"cmd": 2147483647, "sn": 2147483647})");
    auto refused = early.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("errorCode", -1), 8002);
    EXPECT_TRUE(early.waitClosed());
    // The wrong key: 8002 and closed.
    ChannelClient wrong;
    ASSERT_TRUE(wrong.connect());
    EXPECT_EQ(wrong.handshake("not-the-key").value("errorCode", -1), 8002);
    EXPECT_TRUE(wrong.waitClosed());
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(served(21));
}

TEST_F(HostileChannelTest, KeyedReconnectTakesOverAtOnce) {
    ChannelClient again;
    ASSERT_TRUE(again.connect());
    EXPECT_EQ(again.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    EXPECT_TRUE(client_.waitClosed());
    again.send(json{{"cmd", 1029}, {"sn", 31}, {"mac", "ACCF23FFFFFF"}, {"did", ""}});
    auto ack = again.readCmd(1030);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("errorCode", -1), 0);
}

}  // namespace
