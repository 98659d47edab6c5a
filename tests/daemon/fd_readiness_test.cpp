// The loop's wait: readiness by descriptor, whatever its number, for input, a peer's close
// and room to write; a descriptor closed since it was watched is not read.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tool/TevFdReadiness.h"

namespace {

TEST(FdReadinessTest, AnyDescriptorIsWatchedForInputCloseAndRoomToWrite) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 4096) {
        lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // One end far above select's sets, as a full table's sessions are.
    const int high = fcntl(pair[0], F_DUPFD_CLOEXEC, 3000);
    ASSERT_GE(high, 3000) << "the system allows no descriptor that high";
    close(pair[0]);
    const int peer = pair[1];

    TevFdReadiness ready;
    ready.watch(high);
    ready.watch(peer, true);
    ready.watch(peer);  // watched twice: once, for both
    ready.watch(0);     // no socket
    ASSERT_EQ(ready.wait(0), 1);
    EXPECT_FALSE(ready.readable(high));
    EXPECT_TRUE(ready.writable(peer));
    EXPECT_FALSE(ready.readable(peer));

    ASSERT_EQ(write(peer, "x", 1), 1);
    ready.clear();
    ready.watch(high);
    ASSERT_EQ(ready.wait(1000), 1);
    EXPECT_TRUE(ready.readable(high));
    EXPECT_FALSE(ready.readable(peer)) << "not watched this pass";

    close(peer);
    ready.clear();
    ready.watch(high);
    char buf[4];
    ASSERT_EQ(read(high, buf, sizeof(buf)), 1);
    ASSERT_EQ(ready.wait(1000), 1);
    EXPECT_TRUE(ready.readable(high)) << "the peer's close is for a read to find";

    close(high);
    ready.clear();
    ready.watch(high);
    ready.wait(0);
    EXPECT_FALSE(ready.readable(high)) << "closed since it was watched";
}

}  // namespace
