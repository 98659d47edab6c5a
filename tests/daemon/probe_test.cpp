// The reachability probe: a real run against loopback in the namespace, and the reply
// checks through a fake transport whose replies the test builds byte by byte.
#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "tool/TevWifiSDKPing.h"
#include "tool/TevWifiSDKTool.h"

namespace {

// The test's own Internet checksum (network byte order pairs), independent of the product's.
void putChecksum(std::vector<unsigned char>& m, std::size_t icmpOffset, std::size_t checkedBytes) {
    // The checksum field lies inside the summed range, so it has to be zero while the sum is
    // taken.
    m[icmpOffset + 2] = m[icmpOffset + 3] = 0;
    std::uint32_t sum = 0;
    // Reads bytes in pairs, so checkedBytes must be even; an odd count would read one byte past
    // the range.
    for (std::size_t i = 0; i < checkedBytes; i += 2) sum += (m[icmpOffset + i] << 8) | m[icmpOffset + i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // By now the carries are folded back in: 0x2BEEF becomes 0xBEEF + 2 = 0xBEF1, which inverts to
    // 0x410E and is stored as 0x41, 0x0E.
    sum = ~sum & 0xFFFF;
    m[icmpOffset + 2] = static_cast<unsigned char>(sum >> 8);
    m[icmpOffset + 3] = static_cast<unsigned char>(sum & 0xFF);
}

struct Reply {
    // Apart from kTimeout, each kind differs from kGood in one respect, so a failed check can be
    // traced to that one difference.
    enum Kind { kGood, kRawForm, kForeign, kNotEcho, kBadSum, kOtherId, kShort, kTimeout, kOtherSeq } kind;
};

// Plays one scripted reply per recv call, built from the latest message passed to send. A recv
// that is to yield a reply therefore needs an earlier send. The stored messages let tests count
// and inspect the requests.
class FakeTransport : public TevIcmpTransport {
public:
    explicit FakeTransport(std::deque<Reply::Kind> script) : script_(std::move(script)) {}
    bool open(std::string*) override { return true; }
    long send(const unsigned char* msg, std::size_t len, const sockaddr_in&) override {
        sent_.emplace_back(msg, msg + len);
        return static_cast<long>(len);
    }
    long recv(unsigned char* buf, std::size_t len, sockaddr_in* from) override {
        // A script that has run out behaves like a lost reply.
        Reply::Kind k = script_.empty() ? Reply::kTimeout : script_.front();
        if (!script_.empty()) script_.pop_front();
        if (k == Reply::kTimeout) {
            // The same error a real socket reports when its receive time-out expires.
            errno = EAGAIN;
            return -1;
        }
        const std::vector<unsigned char>& req = sent_.back();
        std::vector<unsigned char> icmp(req.begin(), req.end());  // an echo reply mirrors the request
        // ICMP type 0 is an echo reply; type 3 is destination unreachable.
        icmp[0] = k == Reply::kNotEcho ? 3 : 0;
        const std::uint16_t kernelId = 0xBEEF;
        std::memcpy(&icmp[4], &kernelId, 2);  // the kernel's identifier, in place of ours
        if (k == Reply::kOtherId) icmp[4] ^= 0xFF;
        if (k == Reply::kOtherSeq) icmp[6] ^= 0x40;
        // Computed after the field changes above, so those replies still carry a valid checksum
        // and can fail only on the changed field. The kBadSum flip has to follow it for the
        // opposite reason.
        putChecksum(icmp, 0, icmp.size());
        if (k == Reply::kBadSum) icmp[2] ^= 0x01;
        // 0x45 means IPv4 with a header of five 4-byte words, and 68 is the total length: 20
        // header bytes plus the 48-byte ICMP message.
        static const unsigned char kIpHeader[20] = {0x45, 0, 0, 68, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        std::vector<unsigned char> out;
        out.reserve(68);
        if (k == Reply::kRawForm) {
            for (unsigned char b : kIpHeader) out.push_back(b);
        }
        for (unsigned char b : icmp) out.push_back(b);
        // Cuts the 48-byte message to 40 bytes.
        if (k == Reply::kShort) out.resize(40);
        std::memcpy(buf, out.data(), std::min(len, out.size()));
        from->sin_family = AF_INET;
        inet_pton(AF_INET, k == Reply::kForeign ? "127.0.0.9" : "127.0.0.1", &from->sin_addr);
        return static_cast<long>(std::min(len, out.size()));
    }
    // Must equal the identifier that recv writes into its replies, or every reply would count as a
    // mismatch.
    std::uint16_t replyIdentifier(std::uint16_t) override { return 0xBEEF; }
    void close() override {}

    std::deque<Reply::Kind> script_;
    std::vector<std::vector<unsigned char>> sent_;
};

// The callbacks keep the pointer, so lines must outlive the returned environment. With resolves
// false the address buffer is left untouched, which stands for a failed lookup.
TevPingEnv testEnv(std::vector<std::string>* lines, bool resolves = true) {
    TevPingEnv env;
    env.debug = [lines](const std::string& s) { lines->push_back("D " + s); };
    env.error = [lines](const std::string& s) { lines->push_back("E " + s); };
    env.resolve = [resolves](const char*, char* ip) {
        if (resolves) std::strcpy(ip, "127.0.0.1");
    };
    return env;
}

}  // namespace

TEST(ProbeTest, LoopbackAnswersInTheNamespace) {
    TevIcmpDatagramTransport transport;
    std::vector<std::string> lines;
    TevPingEnv env = testEnv(&lines);
    env.resolve = [](const char* host, char* ip) { TevWifiSDKGetIPByDomain(host, ip); };
    TevPingResult r = TevPingRun(transport, "probe.tev.test", env);
    EXPECT_EQ(r.code, TEV_PING_OK);
    EXPECT_EQ(r.replies, 4);
    EXPECT_EQ(r.ip, "127.0.0.1");
    EXPECT_FALSE(std::isnan(r.averageMs));
    ASSERT_FALSE(lines.empty());
    // Searching from position 0 makes this a prefix test. The average that follows is left out
    // because it varies from run to run.
    EXPECT_EQ(lines.back().rfind("E ping 127.0.0.1, id " + std::to_string(r.identifier) + ", iRet 68, average ", 0), 0u);
}

TEST(ProbeTest, ReplyChecksTable) {
    using K = Reply::Kind;
    const struct {
        const char* name;
        // One entry is used per request. A foreign source costs only its own reply: two foreign
        // and two good ones still end in TEV_PING_OK with 2 replies from 4 sends. The other
        // failures end the run at once, so a good reply followed by a non-echo one stops after 2
        // sends.
        std::deque<K> script;
        int code;
        int replies;
        std::size_t sends;
    } cases[] = {
        {"datagram form", {K::kGood, K::kGood, K::kGood, K::kGood}, TEV_PING_OK, 4, 4},
        {"raw form with IPv4 header", {K::kRawForm, K::kRawForm, K::kRawForm, K::kRawForm}, TEV_PING_OK, 4, 4},
        {"other sequence number still counts", {K::kOtherSeq, K::kGood, K::kGood, K::kGood}, TEV_PING_OK, 4, 4},
        {"foreign source is skipped", {K::kForeign, K::kGood, K::kForeign, K::kGood}, TEV_PING_OK, 2, 4},
        {"all foreign", {K::kForeign, K::kForeign, K::kForeign, K::kForeign}, TEV_PING_FOREIGN_SOURCE, 0, 4},
        {"not an echo reply", {K::kGood, K::kNotEcho}, TEV_PING_NOT_ECHO_REPLY, 1, 2},
        {"bad checksum", {K::kBadSum}, TEV_PING_BAD_CHECKSUM, 0, 1},
        {"identifier mismatch", {K::kOtherId}, TEV_PING_ID_MISMATCH, 0, 1},
        {"wrong length", {K::kShort}, TEV_PING_IO_ERROR, 0, 1},
        {"every reply lost", {K::kTimeout}, TEV_PING_TIMEOUT, 0, 1},
    };
    for (const auto& c : cases) {
        FakeTransport t(c.script);
        std::vector<std::string> lines;
        TevPingResult r = TevPingRun(t, "probe.tev.test", testEnv(&lines));
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.replies, c.replies) << c.name;
        EXPECT_EQ(t.sent_.size(), c.sends) << c.name;
        // With no counted reply there is nothing to average, and the result is NaN rather than 0.
        EXPECT_EQ(std::isnan(r.averageMs), c.replies == 0) << c.name;
        ASSERT_FALSE(lines.empty());
        // The comma after the number keeps a code from matching as the start of a longer one.
        EXPECT_NE(lines.back().find("iRet " + std::to_string(c.code) + ","), std::string::npos) << c.name;
    }
}

TEST(ProbeTest, RequestLayoutAndUnresolvableTarget) {
    FakeTransport t({Reply::kGood, Reply::kGood, Reply::kGood, Reply::kGood});
    std::vector<std::string> lines;
    TevPingResult r = TevPingRun(t, "probe.tev.test", testEnv(&lines));
    ASSERT_EQ(t.sent_.size(), 4u);
    for (std::size_t seq = 0; seq < 4; ++seq) {
        std::vector<unsigned char> m = t.sent_[seq];
        ASSERT_EQ(m.size(), 48u);
        EXPECT_EQ(m[0], 8);
        EXPECT_EQ(m[1], 0);
        std::uint16_t id, sq;
        std::memcpy(&id, &m[4], 2);
        std::memcpy(&sq, &m[6], 2);
        // The request carries the probe's own identifier, not the 0xBEEF that the fake puts in its
        // replies.
        EXPECT_EQ(id, r.identifier);
        EXPECT_EQ(sq, seq);
        // Covers bytes 16 to 47; bytes 8 to 15 are not checked here.
        EXPECT_TRUE(std::all_of(m.begin() + 16, m.end(), [](unsigned char b) { return b == 0; }));
        // Recomputing on a copy keeps the sent checksum in m for the comparison.
        std::vector<unsigned char> check = m;
        putChecksum(check, 0, check.size());
        EXPECT_EQ(check[2], m[2]);
        EXPECT_EQ(check[3], m[3]);
    }

    FakeTransport none({});
    lines.clear();
    // Without an address the run must end before any send, so the empty script is never read and
    // the single log line names the host instead of an IP.
    r = TevPingRun(none, "probe.tev.test", testEnv(&lines, false));
    EXPECT_TRUE(none.sent_.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("E ping probe.tev.test failed", 0), 0u);
}
