// The cloud MQTT session against a scripted raw MQTT server, through the real daemon loop on
// virtual time: connect results and their events, the back-off between attempts, keep-alive,
// the silence limit, peer close, subscriptions following the clients, and the packets a
// server sends (well-formed and hostile).
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/threadShare.h"
#include "process/processRemote.h"
#include "support/controlledPurifier.h"
#include "support/namespaceSysctl.h"
#include "support/stderrCapture.h"
#include "support/tempdir.h"
#include "support/textFile.h"
#include "tool/TevLogLimit.h"
#include "tool/TevLogLine.h"

namespace {

using tevtest::Bytes;
using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using tevtest::RawMqttServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPk = tevtest::kPurifierPk;
constexpr const char* kStatus = tevtest::kPurifierStatus;
constexpr const char* kHost = "m2m.tev.test";
constexpr int kPort = 1883;
const std::string kAppID(32, 'a');
const std::string kUid = "uid-remote-1";
const std::string kToken = "tok-SECRET-4f2a9c";
constexpr const char* kMac = "ACCF23AA0001";
constexpr const char* kDid = "remoteDid0000000000001";  // 22 characters

using tev::test::readFile;

class RemoteSessionTest : public ::testing::Test {
protected:
    void start(bool withClient = true) {
        tevtest::startOnlineDaemon(daemon_);
        if (!withClient) return;
        ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client_, kUid, kToken));
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    // The bound list's entry for the remote purifier, as the cloud records take it.
    void addRemote(int port = kPort, int status = 1) {
        tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, port, status});
    }

    template <typename T>
    T onRecord(const std::function<T(remoteDeviceListNode_t*)>& fn) {
        T v{};
        daemon_.onDaemon([&](TevDaemonState&) { v = fn(TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost)); });
        return v;
    }
    bool connected() {
        return onRecord<bool>([](remoteDeviceListNode_t* r) { return r != nullptr && r->pRemoteFd != nullptr; });
    }
    int connectJobs() {
        int n = 0;
        daemon_.onDaemon([&](TevDaemonState&) {
            for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t; t = t->next) {
                n += t->threadShareBuf && t->threadShareBuf->threadType == ThreadTypeConnetM2M;
            }
        });
        return n;
    }
    void subscribe() {
        client_.send(json{{"cmd", 1029}, {"sn", 5}, {"mac", kMac}, {"did", kDid}});
        auto ack = client_.readCmd(1030);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->value("errorCode", -1), 0);
    }
    std::optional<json> readStatus(const std::string& status, int ms = 10000) {
        return tevtest::readNetStatus(client_, kMac, status, ms);
    }
    std::optional<json> readEvent(int eventID, int ms = 10000) {
        for (;;) {
            auto ev = client_.readCmd(2008, ms);
            if (!ev) return std::nullopt;
            if (ev->value("eventID", 0) == eventID) return ev;
        }
    }
    // A failed attempt keeps its job one (virtual) second before the result is applied: wait
    // for the event, moving time on while it has not come.
    std::optional<json> readEventAdvancing(int eventID) {
        for (int i = 0; i < 30; ++i) {
            if (auto ev = readEvent(eventID, 300)) return ev;
            advance(1);
        }
        return std::nullopt;
    }
    // Advances virtual time one second at a time, letting the loop run two passes after each.
    void advance(int seconds) {
        clock_->advance(std::chrono::seconds(seconds));
        daemon_.waitPasses(2);
    }
    std::string logText() { return tevtest::daemonFilesText(daemon_); }

    // Moves virtual time on in steps the keep-alive can follow: after each step the loop has
    // taken the server's PINGRESP, so the silence limit never closes the connection meanwhile.
    void advanceKeepingAlive(int seconds) {
        while (seconds > 0) {
            // A PINGREQ goes out at the first step 55 s after the last: with steps of at most
            // 50 s no silence reaches 120 s before its PINGRESP is in.
            int step = std::min(seconds, 50);
            clock_->advance(std::chrono::seconds(step));
            seconds -= step;
            ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
                auto* r = TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost);
                return r && r->pRemoteFd && TevWifiSDKLocalNow() - r->lastRecvTime < 60;
            }));
            daemon_.waitPasses(2);
        }
    }
    int polls(RawMqttServer& server) {
        int n = 0;
        for (const auto& p : server.packets()) {
            Bytes payload;
            if (RawMqttServer::parsePublish(p, nullptr, &payload) && payload == tevtest::lanPacket(0x0090, {0x02})) ++n;
        }
        return n;
    }

    tev::clock::ScopedVirtualClock clock_;
    DaemonRunner daemon_;
    ChannelClient client_;
};

TEST_F(RemoteSessionTest, ConnectSendsTheAccountAndSubscribesTheSubscribedDevice) {
    RawMqttServer server(kPort);
    start();
    addRemote();
    ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) {
        auto* r = TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost);
        return r && r->pRemoteFd;
    }, 20000));
    Bytes connect = server.packets().at(0);
    std::string clientID = onRecord<std::string>([](remoteDeviceListNode_t* r) { return std::string(r->clientID); });
    ASSERT_EQ(clientID.size(), 23u);
    EXPECT_EQ(clientID.substr(0, 3), "usr");
    for (char c : clientID.substr(3)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << clientID;
    std::string user = "2$" + kAppID + "$" + kUid;
    // CONNECT: "MQIsdp" level 3, flags user+password+clean, keep-alive 60, then the three strings.
    Bytes body = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0xC2, 0x00, 0x3C};
    auto str = [&](const std::string& s) {
        body.push_back(static_cast<unsigned char>(s.size() >> 8));
        body.push_back(static_cast<unsigned char>(s.size()));
        body.insert(body.end(), s.begin(), s.end());
    };
    str(clientID);
    str(user);
    str(kToken);
    ASSERT_EQ(connect.size(), 2 + body.size());
    EXPECT_EQ(connect[0], 0x10);
    EXPECT_EQ(connect[1], body.size());
    EXPECT_EQ(Bytes(connect.begin() + 2, connect.end()), body);

    // Nobody subscribes yet: no SUBSCRIBE. The client subscribes: both topics, then controlled.
    EXPECT_EQ(server.countType(0x80), 0);
    subscribe();
    ASSERT_TRUE(readStatus("controlled"));
    // The device turns controlled on the first answer: the second topic may still be on its way.
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0x80) >= 2; }));
    auto subs = server.packets();
    std::vector<std::string> topics;
    for (const auto& p : subs) {
        if ((p[0] & 0xF0) != 0x80) continue;
        size_t tl = (size_t(p[4]) << 8) | p[5];
        topics.emplace_back(p.begin() + 6, p.begin() + 6 + static_cast<long>(tl));
        EXPECT_EQ(p.back(), 0x00) << "QoS 0";
    }
    EXPECT_EQ(topics, (std::vector<std::string>{std::string("dev2app/") + kDid,
                                               std::string("dev2app/") + kDid + "/" + clientID}));
    // The first status poll follows at once as 0x0090 with P0 0x02 on the request topic.
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0x30) >= 1; }));
    std::string topic;
    Bytes payload;
    for (const auto& p : server.packets()) {
        if (RawMqttServer::parsePublish(p, &topic, &payload)) break;
    }
    EXPECT_EQ(topic, std::string("app2dev/") + kDid + "/" + clientID);
    EXPECT_EQ(payload, tevtest::lanPacket(0x0090, {0x02}));
    EXPECT_EQ(logText().find(kToken), std::string::npos) << "the token never reaches the log";

    // The client leaves: both topics are unsubscribed and the device goes back to online (no
    // client subscribes it any more, so nobody is told).
    client_.send(json{{"cmd", 1031}, {"sn", 6}, {"mac", kMac}, {"did", kDid}});
    ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) {
        auto* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken.c_str(), kDid);
        return d && d->deviceInfo.status == 1 && !d->isMQTTSubscribed;
    }));
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0xA0) == 2; }));
}

TEST_F(RemoteSessionTest, ConnectResultsRaiseM2MEvents) {
    // The event reaches the client that holds the record's token, with the server's host.
    const struct {
        const char* name;
        Bytes connAck;
        RawMqttServer::OnConnect onConnect;
        int code;
    } cases[] = {
        {"refused", {0x20, 0x02, 0x00, 0x05}, RawMqttServer::OnConnect::Answer, 8151},
        {"three bytes", {0x20, 0x02, 0x00}, RawMqttServer::OnConnect::Answer, 8046},
        {"not a CONNACK", {0x30, 0x02, 0x00, 0x00}, RawMqttServer::OnConnect::Answer, 8046},
        {"no CONNACK", {}, RawMqttServer::OnConnect::CloseWithoutAnswer, 8046},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawMqttServer server(kPort);
        server.setConnAck(c.connAck);
        server.setOnConnect(c.onConnect);
        if (c.connAck.size() == 3) server.setCloseAfterConnAck(true);
        addRemote();
        auto ev = readEventAdvancing(c.code);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->value("eventType", ""), "m2m");
        EXPECT_EQ(ev->value("eventSource", ""), kHost);
        EXPECT_FALSE(connected());
        // Let the failed job leave (its 1 s pause is on virtual time), then drop the record
        // so the next case starts with a fresh one.
        for (int i = 0; i < 50 && connectJobs() > 0; ++i) advance(1);
        ASSERT_EQ(connectJobs(), 0);
        daemon_.onDaemon([&](TevDaemonState&) { TevWifiSDKDeleteAllRemoteDeviceByToken(kToken.c_str()); });
    }
    // No listener at all: refused.
    addRemote(1999);
    ASSERT_TRUE(readEventAdvancing(8045));
}

TEST_F(RemoteSessionTest, AttemptsAreSpacedByMoreThanTwoFourEightAndOneSeconds) {
    RawMqttServer server(kPort);
    server.setCloseAfterConnAck(true);  // each attempt connects and is closed by the server at once
    start();
    addRemote();
    std::vector<long> starts;
    uint32_t seen = 0;
    for (int step = 0; step < 120 && starts.size() < 7; ++step) {
        // Settle: the attempt's job is gone and its connection (if any) closed again.
        ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) {
            auto* r = TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost);
            bool jobs = false;
            for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t; t = t->next) {
                jobs |= t->threadShareBuf && t->threadShareBuf->threadType == ThreadTypeConnetM2M;
            }
            return r && !jobs && !r->pRemoteFd && r->attemptCount >= seen;
        }, 20000));
        auto [count, last] = onRecord<std::pair<uint32_t, long>>([](remoteDeviceListNode_t* r) {
            return std::make_pair(r->attemptCount, static_cast<long>(r->lastConnectTime));
        });
        if (count > seen) {
            seen = count;
            starts.push_back(last);
        }
        advance(1);
    }
    ASSERT_GE(starts.size(), 6u);
    std::vector<long> gaps;
    for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    // Whole seconds that first exceed 2, 4, 8 and 1, cycling.
    std::vector<long> want = {3, 5, 9, 2, 3, 5};
    want.resize(gaps.size());
    EXPECT_EQ(gaps, want);
    EXPECT_GE(server.connections(), static_cast<int>(starts.size()));
}

TEST_F(RemoteSessionTest, PingEvery55SecondsAndSilenceClosesAfter120) {
    RawMqttServer server(kPort);
    server.setAnswer(false);  // SUBACK and PINGRESP never come
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    // Connection time 0: the first PINGREQ goes out at once (no earlier one).
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0xC0) == 1; }));
    advance(54);
    EXPECT_EQ(server.countType(0xC0), 1);
    advance(1);
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0xC0) == 2; }));
    // 120 s after the subscription (which counts as data): closed, not a second earlier.
    advance(64);
    EXPECT_TRUE(connected());
    advance(1);
    auto ev = readEvent(8047, 20000);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value("eventSource", ""), kHost);
    ASSERT_TRUE(readStatus("online"));
    // DISCONNECT before the close; the back-off has long passed, so a new connection follows.
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0xE0) == 1 && server.connections() == 2; }));
    std::string log = logText();
    EXPECT_NE(log.find("within 120s,so close the socket with M2M and set the controlled remote to online"),
              std::string::npos);
    // The bound list is asked again for the token (a cloud job of type 3).
    EXPECT_NE(log.find("ThreadTypeGetBoundDeviceList"), std::string::npos);
}

TEST_F(RemoteSessionTest, PeerCloseTurnsControlledOnlineAndReconnects) {
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    ASSERT_TRUE(server.sendRaw({0x30, 0x10, 0x00}));  // part of a packet, then the close
    server.closeCurrent();
    ASSERT_TRUE(readEvent(8047, 20000));
    ASSERT_TRUE(readStatus("online"));
    EXPECT_FALSE(connected());
    // The next attempt waits for the back-off (more than 2 s after the first), then the device
    // is subscribed again on the new connection and controlled again.
    advance(3);
    ASSERT_TRUE(readStatus("controlled", 20000));
    EXPECT_EQ(server.connections(), 2);
    // The second topic's SUBSCRIBE may still be on its way when the first answer made it controlled.
    EXPECT_TRUE(server.waitFor([&] { return server.countType(0x80) == 4; }, 30000))
        << "both topics subscribed on each connection, got " << server.countType(0x80);
}

TEST_F(RemoteSessionTest, ReceivedPacketsAreRoutedOrDropped) {
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    std::string clientID = onRecord<std::string>([](remoteDeviceListNode_t* r) { return std::string(r->clientID); });
    Bytes report = tevtest::lanPacket(0x0091, tevtest::hexBytes(std::string("04") + kStatus));
    // Hostile first: a topic length past the packet, an inner packet longer than its bytes,
    // another did, an unsupported command, a 5-byte remaining length is not sent (it closes).
    Bytes badTopic = {0x30, 0x05, 0x00, 0x40, 'd', 'e', 'v'};
    Bytes shortInner = RawMqttServer::publish(std::string("dev2app/") + kDid,
                                              Bytes{0, 0, 0, 3, 0x20, 0x00, 0x00, 0x91, 0x04});
    Bytes otherDid = RawMqttServer::publish("dev2app/someoneElse00000000", report);
    Bytes unsupported = RawMqttServer::publish(std::string("dev2app/") + kDid, tevtest::lanPacket(0x0095, {0x01}));
    for (const auto& b : {badTopic, shortInner, otherDid, unsupported}) ASSERT_TRUE(server.sendRaw(b));
    // Then a report on the device-to-client topic of the 22-character did: push 2006.
    ASSERT_TRUE(server.sendRaw(RawMqttServer::publish(std::string("dev2app/") + kDid + "/" + clientID, report)));
    auto push = client_.readCmd(2006, 10000);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->value("did", ""), kDid);
    EXPECT_EQ((*push)["attrStatus"]["data"]["Filter_Life"], 80);
    EXPECT_TRUE(connected()) << "hostile packets are dropped, the connection stays";
    std::string log = logText();
    EXPECT_NE(log.find("drop malformed PUBLISH"), std::string::npos);
    EXPECT_NE(log.find("its packet does not fit"), std::string::npos);
    EXPECT_NE(log.find("Unsupported P0 cmd 0x0095"), std::string::npos);

    // The 0x0091 of a device whose serial-number support is unknown publishes one probe.
    ASSERT_TRUE(server.waitFor([&] {
        int n = 0;
        for (const auto& p : server.packets()) {
            Bytes payload;
            if (RawMqttServer::parsePublish(p, nullptr, &payload) && payload.size() > 7 && payload[6] == 0x00 &&
                payload[7] == 0x93) {
                ++n;
            }
        }
        return n == 1;
    }));
    int8_t sn = onRecord<int8_t>([](remoteDeviceListNode_t* r) {
        return TevWifiSDKGetRemoteDeviceInList(kDid, r)->deviceInfo.snSupport;
    });
    EXPECT_EQ(sn, 0) << "probing";

    // An online notice (0x0092) with flag 0 turns the device offline and is pushed.
    Bytes notice = {0x00, 0x01, 'm', 0x00, 0x01, 'd', 0x00};
    ASSERT_TRUE(server.sendRaw(
        RawMqttServer::publish(std::string("dev2app/") + kDid, tevtest::lanPacket(0x0092, notice))));
    ASSERT_TRUE(readStatus("offline"));
}

// A purifier announcing itself again ("online") while controlled stays controlled and
// nothing is pushed: the client would take controlled, online, controlled for a lost
// connection. A real loss (offline) is pushed, and the next online notice is pushed and
// followed by controlled again.
TEST_F(RemoteSessionTest, AnOnlineNoticeKeepsAControlledDeviceAndOnlyChangesArePushed) {
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    const std::string topic = std::string("dev2app/") + kDid;
    auto notice = [&](bool online) {
        const Bytes body = {0x00, 0x01, 'm', 0x00, 0x01, 'd', static_cast<unsigned char>(online ? 1 : 0)};
        return RawMqttServer::publish(topic, tevtest::lanPacket(0x0092, body));
    };
    const Bytes report = tevtest::lanPacket(0x0091, tevtest::hexBytes(std::string("04") + kStatus));
    // Reads up to the report that follows what was sent; the statuses pushed before it.
    auto statusesBeforeReport = [&] {
        std::vector<std::string> statuses;
        for (;;) {
            auto f = client_.read(10000);
            if (!f) {
                ADD_FAILURE() << "no report";
                return statuses;
            }
            if (f->value("cmd", 0) == 2006) return statuses;
            if (f->value("cmd", 0) == 2003 && f->value("mac", "") == kMac) statuses.push_back(f->value("netStatus", ""));
        }
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.sendRaw(notice(true)));
    ASSERT_TRUE(server.sendRaw(RawMqttServer::publish(topic, report)));
    EXPECT_EQ(statusesBeforeReport(), std::vector<std::string>{});
    daemon_.waitPasses(2);
    EXPECT_EQ(onRecord<int>([](remoteDeviceListNode_t* r) {
                  return static_cast<int>(TevWifiSDKGetRemoteDeviceInList(kDid, r)->deviceInfo.status);
              }),
              static_cast<int>(DeviceStatusControlled));

    ASSERT_TRUE(server.sendRaw(notice(false)));
    ASSERT_TRUE(server.sendRaw(notice(false)));
    ASSERT_TRUE(server.sendRaw(RawMqttServer::publish(topic, report)));
    EXPECT_EQ(statusesBeforeReport(), std::vector<std::string>{"offline"}) << "a repeated notice is not pushed";
    ASSERT_TRUE(server.sendRaw(notice(true)));
    ASSERT_TRUE(readStatus("online"));
    ASSERT_TRUE(readStatus("controlled")) << "still subscribed: controlled again";
}

// A controlled device is polled 60 s after the previous poll on Wi-Fi and 600 s after it off
// Wi-Fi; the first poll follows right after it turned controlled.
TEST_F(RemoteSessionTest, StatusPollsEvery60SecondsOnWifiAnd600Off) {
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    ASSERT_TRUE(server.waitFor([&] { return polls(server) == 1; }));
    advanceKeepingAlive(59);
    EXPECT_EQ(polls(server), 1);
    advanceKeepingAlive(1);
    ASSERT_TRUE(server.waitFor([&] { return polls(server) == 2; }));

    daemon_.onDaemon([](TevDaemonState&) { TevWifiSDKGetSystemInfo()->netFree = 0; });
    advanceKeepingAlive(599);
    EXPECT_EQ(polls(server), 2) << "off Wi-Fi the next poll waits 600 s";
    advanceKeepingAlive(1);
    ASSERT_TRUE(server.waitFor([&] { return polls(server) == 3; }));
    advanceKeepingAlive(599);
    EXPECT_EQ(polls(server), 3);
    advanceKeepingAlive(1);
    ASSERT_TRUE(server.waitFor([&] { return polls(server) == 4; }));
}

// A device announced on the local network while MQTT-subscribed keeps its topics (anyone may
// announce it); once a LAN session controls it, it is unsubscribed from both topics in the next
// pass and goes back from controlled to online.
TEST_F(RemoteSessionTest, DeviceControlledOnTheLanIsUnsubscribedFromBothTopics) {
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0x80) == 2; }));
    std::string clientID = onRecord<std::string>([](remoteDeviceListNode_t* r) { return std::string(r->clientID); });
    EXPECT_EQ(server.countType(0xA0), 0);
    daemon_.onDaemon([](TevDaemonState&) {
        deviceInfo_t info{};
        info.status = 1;
        TEV_COPY_FIELD(info.mac, kMac);
        TEV_COPY_FIELD(info.did, kDid);
        TEV_COPY_FIELD(info.productKey, kPk);
        TevWifiSDKInsertLocalDevice(&info, "127.0.0.9");
    });
    daemon_.waitPasses(3);
    EXPECT_EQ(server.countType(0xA0), 0) << "announced only: the topics stay";
    // The LAN session (one end of a socket pair stands in for the module's connection).
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    daemon_.onDaemon([&](TevDaemonState&) {
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(TevWifiSDKSetLocalDeviceSession(n, pair[0]), 0);
        n->deviceInfo.status = DeviceStatusControlled;
        n->lastRecvTime = TevWifiSDKLocalNow();
    });
    ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) {
        auto* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken.c_str(), kDid);
        return d && !d->isMQTTSubscribed && d->deviceInfo.status == 1;
    }));
    ASSERT_TRUE(server.waitFor([&] { return server.countType(0xA0) == 2; }));
    std::vector<std::string> topics;
    for (const auto& p : server.packets()) {
        if ((p[0] & 0xF0) != 0xA0) continue;
        size_t tl = (size_t(p[4]) << 8) | p[5];
        topics.emplace_back(p.begin() + 6, p.begin() + 6 + static_cast<long>(tl));
    }
    EXPECT_EQ(topics, (std::vector<std::string>{std::string("dev2app/") + kDid,
                                               std::string("dev2app/") + kDid + "/" + clientID}));
    // It stays unsubscribed while it is controlled on the local network.
    advanceKeepingAlive(5);
    EXPECT_EQ(server.countType(0x80), 2);
    ::close(pair[1]);
}

// A broker (or the device itself) publishing at full speed on the device's topic and on a
// foreign one, small packets and 128 KiB ones, for a (virtual) minute: the daemon's console
// and log files grow by no more than the device's budget and the pool of unknown senders in
// each window, the keyed client is still served, its connection stays open and it ends with
// the device's newest state.
TEST_F(RemoteSessionTest, APublishFloodCostsBoundedOutputAndTheClientKeepsItsConnection) {
    tevtest::PhoneSizedSocketBuffers buffers;
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    while (client_.read(300)) {
    }
    auto statusWith = [](int filterLife) {
        std::string hex = kStatus;
        char b[9];
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(filterLife) & 0xFFu);
        hex.replace(12, 2, b);  // the Filter_Life byte
        return tevtest::lanPacket(0x0091, tevtest::hexBytes("04" + hex));
    };
    const std::string deviceTopic = std::string("dev2app/") + kDid;
    const Bytes big(120 * 1024, 0xA5);
    const std::size_t logBefore = logText().size();
    tevtest::StderrCapture console(tev::test::tempBase() + "/console-" + std::to_string(::getpid()) + ".txt");

    // By hand, TEV_FLOOD_SECONDS=25 floods for that long, the virtual clock kept with the real one.
    const char* seconds = std::getenv("TEV_FLOOD_SECONDS");
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 0);
    auto virtualNow = std::chrono::steady_clock::now();
    constexpr int kWindows = 6, kBatchesPerWindow = 2, kPerBatch = 1000;
    const int kBatches = seconds ? 1 << 30 : kWindows * kBatchesPerWindow;
    int sent = 0, reports = 0;
    bool answered = false;
    // Reads the client's frames up to the report of `filterLife`: the daemon has read the
    // flood up to there.
    auto readUpTo = [&](int filterLife) {
        for (;;) {
            auto f = client_.read(60000);
            if (!f) return false;
            if (f->value("cmd", 0) == 2006) ++reports;
            if (f->value("cmd", 0) == 1016 && f->value("sn", 0) == 77) answered = true;
            if (f->value("cmd", 0) == 2006 && (*f)["attrStatus"]["data"]["Filter_Life"] == filterLife) return true;
        }
    };
    for (int batch = 0; batch < kBatches; ++batch) {
        if (seconds != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= floodEnd) break;
            clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - virtualNow));
            virtualNow = now;
        }
        Bytes burst;
        for (int i = 0; i < kPerBatch; ++i) {
            Bytes r = RawMqttServer::publish(deviceTopic, statusWith((batch * kPerBatch + i) % 50));
            Bytes f = RawMqttServer::publish("dev2app/someoneElse00000000", statusWith(1));
            burst.insert(burst.end(), r.begin(), r.end());
            burst.insert(burst.end(), f.begin(), f.end());
        }
        Bytes junk = RawMqttServer::publish(batch % 2 ? deviceTopic : "elsewhere/topic", big);
        burst.insert(burst.end(), junk.begin(), junk.end());
        ASSERT_TRUE(server.sendRaw(burst)) << "batch " << batch;
        ++sent;
        if (batch == (seconds ? 5 : kBatches / 2)) {
            // The client is served in the middle of the flood.
            client_.send(json{{"cmd", 1015}, {"sn", 77}});
        }
        if (seconds == nullptr && batch % kBatchesPerWindow == kBatchesPerWindow - 1) {
            // The window's flood read, the next window begins.
            const int mark = 60 + batch / kBatchesPerWindow;
            ASSERT_TRUE(server.sendRaw(RawMqttServer::publish(deviceTopic, statusWith(mark))));
            ASSERT_TRUE(readUpTo(mark)) << "batch " << batch;
            clock_->advance(std::chrono::milliseconds(tev::log::kLimitWindowMs));
            daemon_.waitPasses(2);
        }
    }
    ASSERT_TRUE(server.sendRaw(RawMqttServer::publish(deviceTopic, statusWith(77))));
    const int batches = sent;
    const bool newest = readUpTo(77);
    console.restore();
    EXPECT_LT(reports, 12000) << "waiting reports were replaced by newer ones";
    if (seconds != nullptr) {
        std::printf("flood of %s s, %d packets: console %ju bytes, log files %zu bytes\n", seconds,
                    batches * (2 * kPerBatch + 1), static_cast<std::uintmax_t>(console.size()),
                    logText().size() - logBefore);
    }
    EXPECT_TRUE(answered) << "the client's request was answered during the flood";
    EXPECT_TRUE(newest) << "the client ends with the device's newest state";
    EXPECT_FALSE(client_.closedByPeer()) << "the client's connection stays open";
    EXPECT_TRUE(connected()) << "the broker's connection stays as well";

    if (seconds == nullptr) {
        // Without a bound: 24,000 packets of about 600 bytes of log each, plus dumps of the big
        // ones. With it: each window the device's budget, the pool, and one line past each.
        const std::uintmax_t kBound =
            kWindows * (tev::log::kLimitDeviceBytes + tev::log::kLimitPoolBytes + 2 * tev::log::kDataLineMax) + 64 * 1024;
        EXPECT_LT(console.size(), kBound);
        EXPECT_LT(logText().size() - logBefore, kBound);
        EXPECT_LT(logText().size() - logBefore, 2400u * 1000u) << "about 1 MB in 25 s";
    }

// Once the window is over, the next line of a flooded site is preceded by its count.
    advance(11);
    ASSERT_TRUE(server.sendRaw(RawMqttServer::publish("dev2app/someoneElse00000000", statusWith(1))));
    EXPECT_TRUE(server.waitFor([&] { return logText().find("suppressed") != std::string::npos; }, 20000));
}

// The broker delivering the purifier's online notice, online and offline in turn, as fast as
// the daemon reads, while the client does not read: a status change waits as one push per
// device (the newest state), the lists the flips cause go out at most once a second of the
// daemon's clock at the device's cost, the client's request is answered and its connection
// stays. Unmerged, each flip pushed a status and a whole list charged to the client, and the
// client was closed at its output limit.
TEST_F(RemoteSessionTest, AnOnlineStateFloodMergesItsStatusPushesAndListsAndKeepsTheChannel) {
    tevtest::PhoneSizedSocketBuffers buffers;
    RawMqttServer server(kPort);
    start();
    addRemote();
    subscribe();
    ASSERT_TRUE(readStatus("controlled", 20000));
    while (client_.read(300)) {
    }
    const std::string deviceTopic = std::string("dev2app/") + kDid;
    auto notice = [&](bool online) {
        const Bytes body = {0x00, 0x01, 'm', 0x00, 0x01, 'd', static_cast<unsigned char>(online ? 1 : 0)};
        return RawMqttServer::publish(deviceTopic, tevtest::lanPacket(0x0092, body));
    };
    const std::string sysPath = daemon_.cachePath() + "/TevSDKLog/Daemon/TevSDKLogFile.sys";
    const std::string listLine = "jsonStr: {\"cmd\":2001,";
    const std::size_t logBefore = logText().size();
    const std::size_t listsLoggedBefore = tev::test::count(readFile(sysPath), listLine);

    constexpr int kBursts = 40, kPerBurst = 1000;  // the last notice of each burst: offline
    for (int b = 0; b < kBursts; ++b) {
        Bytes burst;
        for (int i = 0; i < kPerBurst; ++i) {
            const Bytes n = notice(i % 2 == 0);
            burst.insert(burst.end(), n.begin(), n.end());
        }
        ASSERT_TRUE(server.sendRaw(burst)) << "burst " << b;
        if (b == kBursts / 2) client_.send(json{{"cmd", 1015}, {"sn", 77}});
    }
    // A report after the flood: the first of the device, it starts the serial-number probe.
    // Once it has, the daemon has read every notice; only then does the client read.
    const Bytes report = tevtest::lanPacket(0x0091, tevtest::hexBytes(std::string("04") + kStatus));
    ASSERT_TRUE(server.sendRaw(RawMqttServer::publish(deviceTopic, report)));
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken.c_str(), kDid);
        return d != nullptr && d->deviceInfo.snSupport == 0;
    }, 120000));
    int lists = 0, statuses = 0;
    bool answered = false, reported = false;
    std::string lastStatus, lastList;
    auto take = [&](const json& f) {
        const int cmd = f.value("cmd", 0);
        if (cmd == 2001) {
            ++lists;
            lastList = f.dump();
        }
        if (cmd == 2003 && f.value("mac", "") == kMac) {
            ++statuses;
            lastStatus = f.value("netStatus", "");
        }
        if (cmd == 1016 && f.value("sn", 0) == 77) answered = true;
        if (cmd == 2006) reported = true;
    };
    while (!reported) {
        auto f = client_.read(60000);
        if (!f) break;
        take(*f);
    }
    ASSERT_TRUE(reported) << "the client read everything up to the report";
    EXPECT_FALSE(client_.closedByPeer()) << "the client's connection stays open";
    EXPECT_TRUE(answered) << "the client's request was answered during the flood";
    // At least one status push a notice; what the sockets did not take waited as one.
    EXPECT_LT(statuses, kBursts * kPerBurst / 2) << "waiting status pushes were replaced by newer ones";
    EXPECT_EQ(lastStatus, "offline") << "the client ends with the device's newest state";
    EXPECT_LE(lists, 1) << "the daemon's clock stood still: one list at most";
    const std::size_t growth = logText().size() - logBefore;
    EXPECT_LT(growth, tev::log::kLimitDeviceBytes + tev::log::kLimitPoolBytes + 2 * tev::log::kDataLineMax + 64 * 1024)
        << "the device's budget of one window, and the client's request";

    // A second on, the list the last flips caused goes out: the device's budget, spent by its
    // flood, pays for it, so it is not logged.
    const int listsBefore = lists;
    clock_->advance(std::chrono::seconds(1));
    for (int i = 0; i < 100 && lists == listsBefore; ++i) {
        daemon_.waitPasses(1);
        while (auto f = client_.read(50)) take(*f);
    }
    ASSERT_EQ(lists, listsBefore + 1) << "one list a second";
    EXPECT_NE(lastList.find("\"netStatus\":\"offline\""), std::string::npos) << lastList;
    daemon_.waitPasses(2);
    EXPECT_LE(tev::test::count(readFile(sysPath), listLine), listsLoggedBefore + static_cast<std::size_t>(lists) - 1)
        << "the list after the flood is charged to the flooding device";
}

}  // namespace

namespace {

// A home of many devices reached through the broker (mosquitto), all subscribed: their
// subscriptions go out in one pass, as do their first status polls. Each device pays for its
// own upkeep, so none of those lines is lost to a budget the others spent.
TEST(RemoteUpkeepTest, EveryDeviceOfALargeHomeLogsItsSubscriptionsAndStatusPoll) {
    constexpr int kDevices = 1300;
    const std::string appID(32, 'c'), uid = "uid-upkeep-3", token = "tok-UPKEEP-77";
    tevtest::Mosquitto broker(kPort, {}, {{"2$" + appID + "$" + uid, token}});
    ASSERT_TRUE(broker.ready());
    tev::clock::ScopedVirtualClock clock;
    DaemonRunner daemon;
    tevtest::startOnlineDaemon(daemon);
    ChannelClient client;
    ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client, uid, token, appID));
    auto didOf = [](int i) {
        char did[23];
        std::snprintf(did, sizeof did, "upkeepDid%013d", i);
        return std::string(did);
    };
    auto macOf = [](int i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "ACCF24%06X", i);
        return std::string(mac);
    };
    // The bound list and the client's subscriptions, set in one go: a request and a pushed
    // list for each of a thousand devices would only slow the test.
    daemon.onDaemon([&](TevDaemonState&) {
        for (int i = 0; i < kDevices; ++i) {
            deviceInfo_t info{};
            info.status = 1;
            info.snSupport = -1;
            TEV_COPY_FIELD(info.mac, macOf(i).c_str());
            TEV_COPY_FIELD(info.did, didOf(i).c_str());
            TEV_COPY_FIELD(info.productKey, kPk);
            TevWifiSDKInsertRemoteDevice(&info, 0, uid.c_str(), token.c_str(), appID.c_str(), kHost, kPort);
        }
        auto* r = TevWifiSDKGetRemoteListNode(token.c_str(), kHost);
        for (remoteDeviceNode_t* d = r != nullptr ? r->deviceList : nullptr; d != nullptr; d = d->next) {
            d->subscriberCount = 1;
        }
    });

    // Time moves on until every device is subscribed and polled once.
    auto allPolled = [&](TevDaemonState&) {
        auto* r = TevWifiSDKGetRemoteListNode(token.c_str(), kHost);
        if (r == nullptr || r->pRemoteFd == nullptr) return false;
        int polled = 0;
        for (remoteDeviceNode_t* d = r->deviceList; d != nullptr; d = d->next) {
            polled += d->isMQTTSubscribed && d->lastStatusPollTime != 0;
        }
        return polled == kDevices;
    };
    bool done = false;
    for (int s = 0; s < 60 && !done; ++s) {
        clock->advance(std::chrono::seconds(1));
        done = daemon.waitUntil(allPolled, 1000);
    }
    ASSERT_TRUE(done);
    daemon.waitPasses(2);

    std::string log;
    for (auto& e : fs::recursive_directory_iterator(daemon.cachePath() + "/TevSDKLog")) {
        if (e.is_regular_file()) log += readFile(e.path().string());
    }
    int subscribed = 0, polled = 0;
    for (int i = 0; i < kDevices; ++i) {
        subscribed += log.find("MQTT subscribe topic dev2app/" + didOf(i) + ", msgID") != std::string::npos;
        polled += log.find("MQTT publish to topic app2dev/" + didOf(i) + "/") != std::string::npos;
    }
    EXPECT_EQ(subscribed, kDevices) << "devices whose subscription is logged";
    EXPECT_EQ(polled, kDevices) << "devices whose status poll is logged";
}

}  // namespace
