// The frame writer on a socket pair, without a running loop: frames are sent whole or queued
// whole, never cut, and a body over 65534 bytes is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "coreData/clientNode.h"
#include "support/channelClient.h"

namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class FrameWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        int small = 4096;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        TevWifiSDKResetDaemonState();
        TevWifiSDKInsertClientNodeByFd(fds_[0]);
        client_ = TevWifiSDKGetClientNodeByFd(fds_[0]);
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        deleteAllClientNode();  // closes fds_[0]
        close(fds_[1]);
    }
    int fds_[2]{};
    clientNode_t* client_ = nullptr;
};

TEST_F(FrameWriterTest, BodyOverTheLimitIsRefusedAndNothingIsSent) {
    std::string tooLong(65535, 'a');
    EXPECT_EQ(TevWifiSDKWriteTextToClient(client_, tooLong.data(), tooLong.size()), -1);
    EXPECT_EQ(client_->outLen, 0u);
    EXPECT_EQ(readAll(fds_[1]), "");
    std::string atLimit(65534, 'b');
    EXPECT_EQ(TevWifiSDKWriteTextToClient(client_, atLimit.data(), atLimit.size()), 0);
    std::string got;
    while (got.size() < atLimit.size() + 4) {
        got += readAll(fds_[1]);
        TevWifiSDKFlushClientOutput(client_);
    }
    EXPECT_EQ(got, tevtest::frameOf(atLimit));
}

TEST_F(FrameWriterTest, FramesTheSocketCannotTakeAreQueuedWholeAndFlushedInOrder) {
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        std::string body(20000, static_cast<char>('a' + i));
        ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, body.data(), body.size()), 0);
        expected += tevtest::frameOf(body);
    }
    EXPECT_GT(client_->outLen, 0u);  // the peer has not read: the rest waits in the record
    std::string got;
    for (int round = 0; round < 10000 && got.size() < expected.size(); ++round) {
        got += readAll(fds_[1]);
        ASSERT_EQ(TevWifiSDKFlushClientOutput(client_), 0);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(client_->outLen, 0u);
}

TEST_F(FrameWriterTest, AClientThatNeverReadsIsDisconnectedNotGrownWithoutBound) {
    std::string body(60000, 'z');
    int result = 0;
    for (int i = 0; i < 200 && result == 0; ++i) {
        result = TevWifiSDKWriteTextToClient(client_, body.data(), body.size());
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client_->fd, 0);
    EXPECT_EQ(client_->outLen, 0u);
}

TEST_F(FrameWriterTest, RepliesGoToTheCurrentConnectionOnly) {
    std::uint64_t oldGen = client_->connGen;
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    TevWifiSDKInsertClientNodeByFd(other[0]);  // the client reconnected: old socket closed
    EXPECT_EQ(TevWifiSDKGetClientNodeByConnGen(oldGen), nullptr);
    EXPECT_EQ(TevWifiSDKGetClientNodeByConnGen(client_->connGen), client_);
    EXPECT_EQ(client_->fd, other[0]);
    EXPECT_EQ(TevWifiSDKGetClientNodeByFd(fds_[0]), nullptr);
    close(other[1]);
}

}  // namespace
