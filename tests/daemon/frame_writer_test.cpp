// The frame writer on a socket pair, without a running loop: frames are sent whole or queued
// whole, never cut, and a body over 65534 bytes is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "coreData/clientNode.h"
#include "support/channelClient.h"

namespace {

// Takes what the socket holds now, without blocking; empty, closed and failed reads all end it.
// The result may stop in the middle of a frame, so callers keep appending until they have enough.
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

// Sets up one client record on a socket pair: fds_[0] is the daemon's end, which the record owns,
// and fds_[1] plays the client. With no loop running, a test has to read the peer and call the
// flush itself to move queued output.
class FrameWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Small buffers make a few tens of kilobytes enough to fill the socket, so the rest goes
        // to the record's queue.
        int small = 4096;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        // Client records are process-wide; without the reset one from an earlier test could be
        // found in place of this one.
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
    // Points into the daemon's table and is not owned here; it stays valid after a disconnect,
    // when tests still read fd and outLen from it.
    clientNode_t* client_ = nullptr;
};

// 65534 bytes is the largest body; one byte more gives -1 with nothing queued or sent, and the
// connection still takes the next frame.
TEST_F(FrameWriterTest, BodyOverTheLimitIsRefusedAndNothingIsSent) {
    std::string tooLong(65535, 'a');
    EXPECT_EQ(TevWifiSDKWriteTextToClient(client_, tooLong.data(), tooLong.size()), -1);
    EXPECT_EQ(client_->outLen, 0u);
    EXPECT_EQ(readAll(fds_[1]), "");
    std::string atLimit(65534, 'b');
    EXPECT_EQ(TevWifiSDKWriteTextToClient(client_, atLimit.data(), atLimit.size()), 0);
    std::string got;
    // The 4 is the length prefix, so 65538 bytes are due. Reading and flushing alternate because
    // the socket takes only part of that at a time.
    while (got.size() < atLimit.size() + 4) {
        got += readAll(fds_[1]);
        TevWifiSDKFlushClientOutput(client_);
    }
    EXPECT_EQ(got, tevtest::frameOf(atLimit));
}

// Eight bodies of 20000 bytes make 160032 bytes with their prefixes, more than the small buffers
// hold. Differing letters show any mix-up of order.
TEST_F(FrameWriterTest, FramesTheSocketCannotTakeAreQueuedWholeAndFlushedInOrder) {
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        std::string body(20000, static_cast<char>('a' + i));
        ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, body.data(), body.size()), 0);
        expected += tevtest::frameOf(body);
    }
    EXPECT_GT(client_->outLen, 0u);  // the peer has not read: the rest waits in the record
    std::string got;
    // The round limit turns a stalled flush into a failed comparison instead of a hang. A flush
    // that could not send everything still returns 0.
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
    // Up to 12 MB would be queued; the write that goes past the output limit drops the connection,
    // which shows as -1, fd 0 and an empty queue while the record itself remains.
    for (int i = 0; i < 200 && result == 0; ++i) {
        result = TevWifiSDKWriteTextToClient(client_, body.data(), body.size());
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client_->fd, 0);
    EXPECT_EQ(client_->outLen, 0u);
}

TEST_F(FrameWriterTest, RepliesGoToTheCurrentConnectionOnly) {
    // A reply is matched to its connection by generation, not by record: the record is reused on
    // reconnect, and its generation tells the old connection from the new.
    std::uint64_t oldGen = client_->connGen;
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    TevWifiSDKInsertClientNodeByFd(other[0]);  // the client reconnected: old socket closed
    EXPECT_EQ(TevWifiSDKGetClientNodeByConnGen(oldGen), nullptr);
    EXPECT_EQ(TevWifiSDKGetClientNodeByConnGen(client_->connGen), client_);
    EXPECT_EQ(client_->fd, other[0]);
    EXPECT_EQ(TevWifiSDKGetClientNodeByFd(fds_[0]), nullptr);
    // other[0] now belongs to the record and is closed with it in TearDown.
    close(other[1]);
}

// Devices and gateways reporting faster than the client reads: a waiting status report (2006)
// or status change (2003) is replaced by the newer one of its device, a waiting sub-device
// list (2002) by its gateway's newer one, a waiting device list (2001) by the newer list. The
// connection stays open, the queue holds at most one push of each, every other message
// (transparent data among them) arrives in order and each ends with its newest.
TEST_F(FrameWriterTest, AWaitingPushIsReplacedOnlyByItsOwnNewerOneAndNothingElseIsDropped) {
    const std::string pad = ",\"pad\":\"" + std::string(300, 'p') + "\"";
    // The identifying members come before attrStatus, since the replacement key is the text up to
    // it. A binary report starts its value with n, so those of two rounds differ in text.
    auto report = [&](const std::string& mac, const std::string& subdid, bool binary, int n) {
        std::string text = "{\"cmd\":2006,\"mac\":\"" + mac + "\",\"did\":\"d-" + mac + "\"";
        if (!subdid.empty()) text += ",\"subdid\":\"" + subdid + "\"";
        if (binary) return text + ",\"attrStatus\":{\"binary\":\"" + std::to_string(n) + std::string(300, 'A') + "\"}}";
        return text + ",\"attrStatus\":{\"data\":{\"n\":" + std::to_string(n) + pad + "}}}";
    };
    auto subList = [&](const std::string& mac, int n) {
        return "{\"cmd\":2002,\"centralDevice\":{\"mac\":\"" + mac + "\",\"did\":\"d-" + mac +
               "\"},\"subdevices\":[{\"subdid\":\"" + std::to_string(n) + "\"" + pad + "}]}";
    };
    // Each writes one push a round; none may replace another's.
    const std::vector<std::function<std::string(int)>> sources = {
        [&](int n) { return report("ACCF23000001", "", false, n); },
        [&](int n) { return report("ACCF23000002", "", false, n); },
        [&](int n) { return report("ACCF23000002", "7", false, n); },
        [&](int n) { return subList("ACCF23000002", n); },
        [&](int n) { return subList("ACCF23000003", n); },
        [&](int n) { return "{\"cmd\":2003,\"mac\":\"ACCF23000001\",\"did\":\"d-ACCF23000001\",\"netStatus\":\"" +
                            std::string(n % 2 ? "online" : "offline") + "\",\"n\":" + std::to_string(n) + "}"; },
        [&](int n) { return "{\"cmd\":2001,\"devices\":[{\"n\":" + std::to_string(n) + pad + "}]}"; },
    };
    // What must arrive complete and in order, kept in the order written.
    std::vector<std::string> others;
    constexpr int kRounds = 20000;  // 20000 x 5 pushes of ~400 bytes: far over the output limit
    for (int i = 0; i < kRounds; ++i) {
        for (const auto& source : sources) {
            std::string r = source(i);
            ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, r.data(), r.size(), false), 0) << "round " << i;
        }
        // Rounds 0, 1000 and so on up to 19000 add two messages that may not be replaced, 40 in
        // all: one is no replaceable kind, the other a 2006 that carries transparent data.
        if (i % 1000 == 0) {
            others.push_back("{\"cmd\":2005,\"mac\":\"ACCF23000001\",\"did\":\"d\",\"subScribed\":true,\"i\":" +
                             std::to_string(i) + "}");
            others.push_back(report("ACCF23000001", "", true, i));
            for (std::size_t k = others.size() - 2; k < others.size(); ++k) {
                ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, others[k].data(), others[k].size(), false), 0);
            }
        }
        ASSERT_GT(client_->fd, 0) << "the connection stays open";
        // Seven waiting pushes and at most 40 other messages of up to about 400 bytes come to
        // roughly 19 KB, so 64 KB is passed only if old pushes pile up.
        ASSERT_LT(client_->outLen, 64u * 1024u) << "one waiting push of each, the others' messages";
    }
    std::string got;
    for (int round = 0; round < 100000 && client_->outLen > 0; ++round) {
        got += readAll(fds_[1]);
        ASSERT_EQ(TevWifiSDKFlushClientOutput(client_), 0);
    }
    // The last flush emptied the queue into the socket; these bytes are still unread.
    got += readAll(fds_[1]);
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at + 4 <= got.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(got.data() + at);
        // The prefix is a big-endian length: 00 00 FF FE gives 255 * 256 + 254 = 65534. Reading
        // through unsigned char keeps bytes above 127 from turning negative.
        std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
        ASSERT_LE(at + 4 + len, got.size());
        bodies.push_back(got.substr(at + 4, len));
        at += 4 + len;
    }
    std::vector<std::string> gotOthers;
    std::map<std::string, std::string> last;
    for (const std::string& b : bodies) {
        // Sorted by replacement key: an empty key marks a message that must be kept, and later
        // bodies overwrite earlier ones under their key, leaving the last to arrive.
        std::string_view key = TevWifiSDKReplaceableKey(b.data(), b.size());
        if (key.empty()) {
            gotOthers.push_back(b);
        } else {
            last[std::string(key)] = b;
        }
    }
    EXPECT_EQ(gotOthers, others) << "no other message is dropped, and they keep their order";
    // Two sources with one key would replace each other and leave fewer than seven entries.
    ASSERT_EQ(last.size(), sources.size()) << "each source keys apart";
    for (const auto& source : sources) {
        std::string newest = source(kRounds - 1);
        EXPECT_EQ(last[std::string(TevWifiSDKReplaceableKey(newest.data(), newest.size()))], newest);
    }
    EXPECT_LT(bodies.size(), static_cast<std::size_t>(kRounds)) << "waiting pushes were replaced";
}

// Pushes written while the client does not read, in order, and the order it reads them in:
// a newer sub-device list or device list takes its waiting one's place, so a report of a
// (sub-)device that the replaced list introduced still follows a list that names it; a newer
// status report or status change goes last; transparent data is never replaced.
TEST_F(FrameWriterTest, ReplacedPushesKeepTheOrderTheClientNeeds) {
    // The names stand for texts in the cases below and are found again by text when reading, so no
    // two entries may have the same text.
    const std::map<std::string, std::string> push = {
        {"list 1", R"({"cmd":2002,"centralDevice":{"mac":"G","did":"g"},"subdevices":[{"subdid":"7"}]})"},
        {"list 2", R"({"cmd":2002,"centralDevice":{"mac":"G","did":"g"},"subdevices":[{"subdid":"7"},{"subdid":"8"}]})"},
        {"sub 7", R"({"cmd":2006,"mac":"G","did":"g","subdid":"7","attrStatus":{"data":{"n":1}}})"},
        {"status 1", R"({"cmd":2006,"mac":"D","did":"d","attrStatus":{"data":{"n":1}}})"},
        {"status 2", R"({"cmd":2006,"mac":"D","did":"d","attrStatus":{"data":{"n":2}}})"},
        {"online", R"({"cmd":2003,"mac":"D","did":"d","netStatus":"online"})"},
        {"offline", R"({"cmd":2003,"mac":"D","did":"d","netStatus":"offline"})"},
        {"devices 1", R"({"cmd":2001,"devices":[{"did":"d","netStatus":"online"}]})"},
        {"devices 2", R"({"cmd":2001,"devices":[{"did":"d","netStatus":"offline"}]})"},
        {"binary 1", R"({"cmd":2006,"mac":"D","did":"d","attrStatus":{"binary":"AQ=="}})"},
        {"binary 2", R"({"cmd":2006,"mac":"D","did":"d","attrStatus":{"binary":"Ag=="}})"},
    };
    // In the third row status 2 removes status 1 and goes behind binary 2, while both binaries
    // stay; in the last, devices 2 moves into the slot of devices 1, ahead of online.
    const struct {
        std::vector<std::string> written, read;
    } cases[] = {
        {{"list 1", "sub 7", "list 2"}, {"list 2", "sub 7"}},
        {{"status 1", "online", "status 2"}, {"online", "status 2"}},
        {{"binary 1", "status 1", "binary 2", "status 2"}, {"binary 1", "binary 2", "status 2"}},
        {{"online", "status 1", "offline"}, {"status 1", "offline"}},
        {{"devices 1", "online", "devices 2"}, {"devices 2", "online"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written.front());
        // A frame the socket cannot take whole: the pushes after it wait in the record.
        const std::string filler(60000, 'f');
        ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, filler.data(), filler.size(), false), 0);
        // Were the queue empty here, the pushes would go straight to the socket and there would be
        // nothing to replace.
        ASSERT_GT(client_->outLen, 0u);
        for (const std::string& name : c.written) {
            const std::string& text = push.at(name);
            ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, text.data(), text.size(), false), 0) << name;
        }
        std::string got;
        for (int round = 0; round < 10000 && client_->outLen > 0; ++round) {
            got += readAll(fds_[1]);
            ASSERT_EQ(TevWifiSDKFlushClientOutput(client_), 0);
        }
        got += readAll(fds_[1]);
        // A frame already partly sent has to come out unbroken ahead of the pushes.
        ASSERT_EQ(got.substr(0, filler.size() + 4), tevtest::frameOf(filler));
        std::vector<std::string> read;
        for (std::size_t at = filler.size() + 4; at < got.size();) {
            // Compared with the prefix included, so a text that is only the start of another
            // cannot match, and a cut or mixed frame matches nothing.
            auto named = std::find_if(push.begin(), push.end(), [&](const auto& p) {
                return got.compare(at, p.second.size() + 4, tevtest::frameOf(p.second)) == 0;
            });
            ASSERT_NE(named, push.end()) << "a frame written whole";
            read.push_back(named->first);
            at += named->second.size() + 4;
        }
        EXPECT_EQ(read, c.read);
    }
}

// The key is the text from its start up to the member that holds the state, so two pushes about
// one device match however their states differ. An empty key means never replaced: replies such as
// 1016 and 1034 carry devices or attrStatus too, but their command rules them out.
TEST(ReplaceableKeyTest, OnlyPushesOfAStateNameWhatTheyReplace) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {R"({"cmd":2006,"mac":"A","did":"d","attrStatus":{}})", R"({"cmd":2006,"mac":"A","did":"d")"},
        {R"({"cmd":2006,"mac":"A","did":"d","subdid":"3","attrStatus":{}})",
         R"({"cmd":2006,"mac":"A","did":"d","subdid":"3")"},
        // A name holding the member's text escaped cannot end the key early.
        {R"({"cmd":2006,"mac":"A\",\"attrStatus\":","did":"d","attrStatus":{}})",
         R"({"cmd":2006,"mac":"A\",\"attrStatus\":","did":"d")"},
        // Transparent data is never replaced; a data point named so is status.
        {R"({"cmd":2006,"mac":"A","did":"d","attrStatus":{"binary":"AQI="}})", ""},
        {R"({"cmd":2006,"mac":"A","did":"d","attrStatus":{"data":{"binary":1}}})", R"({"cmd":2006,"mac":"A","did":"d")"},
        // A sub-device list names its gateway.
        {R"({"cmd":2002,"centralDevice":{"mac":"A","did":"d"},"subdevices":[]})",
         R"({"cmd":2002,"centralDevice":{"mac":"A","did":"d"})"},
        {R"({"cmd":2002,"centralDevice":{"mac":"A\",\"subdevices\":","did":"d"},"subdevices":[]})",
         R"({"cmd":2002,"centralDevice":{"mac":"A\",\"subdevices\":","did":"d"})"},
        {R"({"cmd":2002,"centralDevice":{"mac":"A","did":"d"}})", ""},
        // A status change names its device; the device list is one.
        {R"({"cmd":2003,"mac":"A","did":"d","netStatus":"online"})", R"({"cmd":2003,"mac":"A","did":"d")"},
        {R"({"cmd":2003,"mac":"A\",\"netStatus\":","did":"d","netStatus":"offline"})",
         R"({"cmd":2003,"mac":"A\",\"netStatus\":","did":"d")"},
        {R"({"cmd":2003,"mac":"A","did":"d"})", R"({"cmd":2003,"mac":"A","did":"d")"},
        {R"({"cmd":2001,"devices":[]})", R"({"cmd":2001,)"},
        {R"({"cmd":1016,"sn":1,"errorCode":0,"devices":[]})", ""},
        {R"({"cmd":1034,"sn":1,"errorCode":0,"attrStatus":{}})", ""},
        {R"({"cmd":2006,"mac":"A","did":"d"})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TevWifiSDKReplaceableKey(c.text, std::strlen(c.text)), c.key) << c.text;
    }
}

}  // namespace

namespace {

// The frames read so far, as bodies.
std::vector<std::string> bodiesOf(const std::string& stream) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The position never passes the end, because a body that has not fully arrived stops the walk;
    // the subtraction therefore cannot wrap.
    while (stream.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
        // A frame cut off by the read is left out, not returned short.
        if (stream.size() - at - 4 < len) break;
        out.push_back(stream.substr(at + 4, len));
        at += 4 + len;
    }
    return out;
}

// Everything the client gets once it reads again.
std::vector<std::string> drain(clientNode_t* client, int peer) {
    std::string got;
    for (int round = 0; round < 10000 && client->outLen > 0; ++round) {
        got += readAll(peer);
        // A failed flush ends the loop with what has arrived, leaving the caller's comparison to
        // fail.
        if (TevWifiSDKFlushClientOutput(client) != 0) break;
    }
    got += readAll(peer);
    return bodiesOf(got);
}

std::string report(const std::string& mac, const std::string& status) {
    return R"({"cmd":2006,"mac":")" + mac + R"(","did":"d-)" + mac + R"(","attrStatus":)" + status + "}";
}

std::string transparent(const std::string& mac, int n) {
    // The number leads the value so a reader can get it back: std::stoi on 12AAA... stops at the
    // first letter and gives 12.
    return R"({"cmd":2006,"mac":")" + mac + R"(","did":"d-)" + mac + R"(","attrStatus":{"binary":")" +
           std::to_string(n) + std::string(1000, 'A') + R"("}})";
}

// The socket takes nothing more until the peer reads.
void fillSocket(clientNode_t* client) {
    // Repeats until a frame has to wait in the record; from then on later writes queue behind it
    // and can be replaced there.
    const std::string filler(60000, 'f');
    while (client->outLen == 0) ASSERT_EQ(TevWifiSDKWriteTextToClient(client, filler.data(), filler.size()), 0);
}

}  // namespace

TEST_F(FrameWriterTest, AReplacedReportLeavesTheFaultsItRaisedToItsNewerOne) {
    fillSocket(client_);
    const std::string older = report("M1", R"({"data":{"Switch":true},"alerts":{"Alert_Filter_Life":{"value":true,"displayName":"a"}},)"
                                           R"("faults":{"Fault_Motor":{"value":false,"displayName":"m"},)"
                                           R"("Fault_Dust_Sensor":{"value":true,"displayName":"d"}}})");
    // Names the entries whose value is true in the report. Fault_Motor is false there and stays
    // off the list.
    const std::vector<std::string> olderRaised = {"Alert_Filter_Life", "Fault_Dust_Sensor"};
    ASSERT_EQ(TevWifiSDKWriteDeviceDataToClient(client_, older.data(), older.size(), "M1", TevDeviceDataSource::Session,
                                                &olderRaised),
              0);
    const std::string newer = report("M1", R"({"data":{"Switch":false},"faults":{"Fault_Motor":{"value":true,"displayName":"m"},)"
                                           R"("Fault_Dust_Sensor":{"value":false,"displayName":"d"}}})");
    // The newer report clears the dust fault and raises the motor fault. Its own values win for
    // data, but a name the waiting report raised keeps its true entry, so the client sees both
    // faults.
    const std::vector<std::string> newerRaised = {"Fault_Motor"};
    ASSERT_EQ(TevWifiSDKWriteDeviceDataToClient(client_, newer.data(), newer.size(), "M1", TevDeviceDataSource::Session,
                                                &newerRaised),
              0);
    std::vector<nlohmann::json> reports;
    for (const std::string& b : drain(client_, fds_[1])) {
        // A starts-with test: filler bodies are not JSON and would make the parse throw.
        if (b.rfind(R"({"cmd":2006)", 0) == 0) reports.push_back(nlohmann::json::parse(b));
    }
    ASSERT_EQ(reports.size(), 1u) << "the newer report replaced the older one";
    const auto& st = reports[0]["attrStatus"];
    EXPECT_EQ(st["data"]["Switch"], false) << "the newest values";
    EXPECT_EQ(st["faults"]["Fault_Motor"]["value"], true);
    EXPECT_EQ(st["faults"]["Fault_Dust_Sensor"]["value"], true) << "a fault that came and went is kept";
    EXPECT_EQ(st["alerts"]["Alert_Filter_Life"]["value"], true) << "so is an alert, in a group the newer one lacked";
}

TEST_F(FrameWriterTest, TransparentDataBeyondItsBoundHoldsItsSourceAndNeverClosesTheChannel) {
    struct Case {
        const char* name;
        TevDeviceDataSource source;
    };
    // Both sources run on the same client, so the first run must drain and release the device
    // before the second starts.
    for (const Case& c : {Case{"session", TevDeviceDataSource::Session}, Case{"broker", TevDeviceDataSource::Broker}}) {
        SCOPED_TRACE(c.name);
        fillSocket(client_);
        // Far more than the output limit, from one device; another device's report and a
        // reply meanwhile.
        const int frames = static_cast<int>(TEV_CLIENT_OUTPUT_LIMIT / 1000) + 500;
        for (int n = 0; n < frames; ++n) {
            const std::string t = transparent("LOUD", n);
            // The write gives 0 even when a waiting frame is dropped for a broker: that is no
            // failure of the connection.
            ASSERT_EQ(TevWifiSDKWriteDeviceDataToClient(client_, t.data(), t.size(), "LOUD", c.source), 0) << n;
            // Placed early, so the two are waiting while the flood goes past the bound.
            if (n == 10) {
                const std::string other = report("QUIET", R"({"data":{"Switch":true}})");
                ASSERT_EQ(TevWifiSDKWriteDeviceDataToClient(client_, other.data(), other.size(), "QUIET", c.source), 0);
                const std::string reply = R"({"cmd":1030,"sn":5,"errorCode":0})";
                ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, reply.data(), reply.size()), 0);
            }
        }
        EXPECT_GE(client_->fd, 1) << "the channel stays open";
        // A session is held back (not read) once its data passes the bound; a broker's frames
        // beyond it were dropped instead.
        EXPECT_EQ(TevWifiSDKIsDeviceDataHeld("LOUD"), c.source == TevDeviceDataSource::Session);
        EXPECT_FALSE(TevWifiSDKIsDeviceDataHeld("QUIET"));
        std::vector<int> numbers;
        bool other = false, reply = false;
        for (const std::string& b : drain(client_, fds_[1])) {
            if (b.find(R"("mac":"QUIET")") != std::string::npos) other = true;
            if (b.rfind(R"({"cmd":1030)", 0) == 0) reply = true;
            if (b.find(R"("mac":"LOUD")") != std::string::npos) {
                numbers.push_back(std::stoi(nlohmann::json::parse(b)["attrStatus"]["binary"].get<std::string>()));
            }
        }
        EXPECT_TRUE(other && reply) << "the other device's data and the reply go on";
        EXPECT_FALSE(TevWifiSDKIsDeviceDataHeld("LOUD")) << "released once it drained";
        ASSERT_FALSE(numbers.empty());
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        EXPECT_EQ(numbers.back(), frames - 1) << "the newest arrives";
        if (c.source == TevDeviceDataSource::Session) {
            // The session is not read while held; what was read is never dropped.
            EXPECT_EQ(numbers.size(), static_cast<std::size_t>(frames));
        } else {
            EXPECT_LT(numbers.size(), static_cast<std::size_t>(frames)) << "the oldest waiting frames were dropped";
            // Bodies hold 1000 bytes of filler, so the count times 1000 is a lower estimate of
            // what was kept; 64 KB is the margin over the bound.
            EXPECT_LE(numbers.size() * 1000, TEV_TRANSPARENT_WAIT_LIMIT + 64 * 1024);
        }
    }
}

// What devices send in one batch of the loop's reading waits and goes out together when the
// batch ends; a reply meanwhile goes at once, after the pushes queued before it, so the
// client sees everything in the order it was written. Outside a batch a push goes at once.
TEST_F(FrameWriterTest, ABatchOfDeviceDataGoesAtItsEndAndAReplyInItKeepsItsPlace) {
    // Bodies are about 70 bytes, so all 40 and the reply come to roughly 3 KB.
    auto small = [](int n) {
        return R"({"cmd":2006,"mac":"LOUD","did":"d-LOUD","attrStatus":{"binary":")" + std::to_string(n) + R"("}})";
    };
    const std::string reply = R"({"cmd":1036,"sn":7,"errorCode":0})";
    std::vector<std::string> expected;
    TevWifiSDKBeginDeviceDataBatch();
    TevWifiSDKBeginDeviceDataBatch();  // nested: only the outermost end sends
    for (int n = 0; n < 40; ++n) {
        const std::string t = small(n);
        ASSERT_EQ(TevWifiSDKWriteDeviceDataToClient(client_, t.data(), t.size(), "LOUD", TevDeviceDataSource::Broker), 0);
        expected.push_back(t);
        // Twenty pushes are waiting at this point. The reply sends the queue ahead of it, so at
        // most 21 frames can be out before the batch ends, and fewer if the socket fills.
        if (n == 19) {
            EXPECT_EQ(readAll(fds_[1]), "") << "device data waits for the batch's end";
            ASSERT_EQ(TevWifiSDKWriteTextToClient(client_, reply.data(), reply.size()), 0);
            expected.push_back(reply);
        }
    }
    std::string got = readAll(fds_[1]);
    const std::vector<std::string> early = bodiesOf(got);
    ASSERT_LE(early.size(), 21u) << "nothing queued after the reply went before the batch's end";
    // What is out early has to be the beginning of the expected order, so the reply cannot
    // overtake a push.
    for (std::size_t i = 0; i < early.size(); ++i) EXPECT_EQ(early[i], expected[i]) << i;
    TevWifiSDKEndDeviceDataBatch();
    EXPECT_EQ(bodiesOf(got + readAll(fds_[1])).size(), early.size()) << "the inner end sends nothing";
    TevWifiSDKEndDeviceDataBatch();
    for (int round = 0; round < 10000 && client_->outLen > 0; ++round) {
        got += readAll(fds_[1]);
        ASSERT_EQ(TevWifiSDKFlushClientOutput(client_), 0);
    }
    got += readAll(fds_[1]);
    EXPECT_EQ(bodiesOf(got), expected);

    // The queue is empty and no batch is open, so one read without a flush must find the push.
    const std::string after = small(99);
    ASSERT_EQ(TevWifiSDKWriteDeviceDataToClient(client_, after.data(), after.size(), "LOUD", TevDeviceDataSource::Broker), 0);
    EXPECT_EQ(bodiesOf(readAll(fds_[1])), std::vector<std::string>{after}) << "outside a batch a push goes at once";
}
