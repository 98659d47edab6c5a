// The fake purifier's own link to a real mosquitto: it keeps the link up with PINGREQs
// within the keep-alive it announced, and joins again (subscribing its topic again) after
// the broker went away, so a request published after that is still answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_purifier_client.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using tev::test::eventually;
using Bytes = std::vector<unsigned char>;

constexpr int kPort = 1883;
constexpr const char* kMac = "ACCF23000001";
constexpr const char* kDid = "linkTestDid00000000001";
constexpr int kKeepAlive = 2;

// mosquitto on 127.0.0.1:kPort, anonymous, logging everything to one file that stays across
// restarts.
class Broker {
public:
    explicit Broker(const fs::path& dir) : dir_(dir) {
        std::ofstream(dir_ / "mosquitto.conf") << "user root\npersistence false\nallow_anonymous true\n"
                                               << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
                                               << "log_type all\nlistener " << kPort << " 127.0.0.1\n";
    }
    ~Broker() { stop(); }
    bool start() {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string conf = (dir_ / "mosquitto.conf").string();
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid_ > 0 && eventually([] { return canConnect(); }, tev::test::kProcessPatienceMs);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string log() const {
        std::ifstream in(dir_ / "mosquitto.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static bool canConnect() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    }
    fs::path dir_;
    pid_t pid_ = -1;
};

// A plain MQTT 3.1.1 client written from the packet layout, standing in for the app.
class AppClient {
public:
    ~AppClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect(const std::string& clientId) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval patience{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        Bytes body = str("MQTT");
        body.insert(body.end(), {4, 0x02, 0, 60});
        append(body, str(clientId));
        send(0x10, body);
        auto ack = read();
        return ack && ack->first == 0x20 && ack->second.size() == 2 && ack->second[1] == 0;
    }
    bool subscribe(const std::string& topic) {
        Bytes body = {0, 1};
        append(body, str(topic));
        body.push_back(0);
        send(0x82, body);
        for (;;) {
            auto p = read();
            if (!p) return false;
            if ((p->first & 0xF0) == 0x90) return true;
        }
    }
    void publish(const std::string& topic, const Bytes& payload) {
        Bytes body = str(topic);
        append(body, payload);
        send(0x30, body);
    }
    // The payload of the next PUBLISH, if one comes within the socket's patience.
    std::optional<Bytes> nextPublish() {
        for (;;) {
            auto p = read();
            if (!p) return std::nullopt;
            if ((p->first & 0xF0) != 0x30 || p->second.size() < 2) continue;
            size_t topicLen = (p->second[0] << 8) | p->second[1];
            if (p->second.size() < 2 + topicLen) continue;
            return Bytes(p->second.begin() + 2 + static_cast<long>(topicLen), p->second.end());
        }
    }

private:
    static Bytes str(const std::string& s) {
        Bytes b = {static_cast<unsigned char>(s.size() >> 8), static_cast<unsigned char>(s.size() & 0xFF)};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    }
    static void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
    void send(unsigned char first, const Bytes& body) {
        Bytes pkt = {first};
        size_t n = body.size();
        do {
            unsigned char b = n % 128;
            n /= 128;
            pkt.push_back(b | (n ? 0x80 : 0));
        } while (n);
        append(pkt, body);
        (void)!::send(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL);
    }
    bool readExact(unsigned char* p, size_t n) {
        while (n) {
            ssize_t r = recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    std::optional<std::pair<unsigned char, Bytes>> read() {
        unsigned char first = 0, b = 0;
        if (!readExact(&first, 1)) return std::nullopt;
        size_t len = 0, mult = 1;
        for (int i = 0; i < 4; ++i) {
            if (!readExact(&b, 1)) return std::nullopt;
            len += (b & 0x7F) * mult;
            mult *= 128;
            if (!(b & 0x80)) break;
        }
        Bytes body(len);
        if (len && !readExact(body.data(), len)) return std::nullopt;
        return std::make_pair(first, body);
    }
    int fd_ = -1;
};

// The status query in a local-network packet: version 3, length 4, flag, command 0x0090, P0 02.
const Bytes kStatusQuery = {0, 0, 0, 3, 4, 0, 0x00, 0x90, 0x02};

TEST(FakePurifierLink, StaysUpOverKeepAlivesAndComesBackAfterTheBrokerRestarts) {
    std::string dir = tev::test::tempBase() + "/purifier-link.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    Broker broker(dir);
    ASSERT_TRUE(broker.start());
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kMac}, {"did", kDid}, {"productKey", "pk"},
               {"status", "2900"}, {"tcp", false}, {"answerDiscovery", false}});
    fleet.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kPort}, {"keepAlive", kKeepAlive}});

    // Three keep-alive periods with nothing else to send: the broker drops a client silent for
    // 1.5 of them, so only its PINGREQs keep it (one every half period).
    ASSERT_TRUE(eventually([&] { return fleet.count(kMac, "cloudPingResps") >= 3 * 2; },
                           tev::test::kProcessPatienceMs));
    auto st = fleet.stats(kMac);
    EXPECT_EQ(st.value("cloudConnects", 0), 1) << st.dump();
    EXPECT_EQ(st.value("cloudCloses", 0), 0) << st.dump();
    EXPECT_EQ(broker.log().find("exceeded timeout"), std::string::npos) << broker.log();

    // The broker goes away for a while: the purifier tries again, with pauses, until it is back.
    broker.stop();
    ASSERT_TRUE(eventually([&] { return fleet.count(kMac, "cloudRetries") >= 2; }, tev::test::kProcessPatienceMs));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(eventually([&] { return fleet.count(kMac, "cloudConnects") == 2; }, tev::test::kProcessPatienceMs))
        << fleet.stats(kMac).dump();
    EXPECT_EQ(fleet.count(kMac, "cloudCloses"), 1);

    // Subscribed again: a request published now is answered on the app's own topic.
    AppClient app;
    ASSERT_TRUE(app.connect("usrLinkTestApp"));
    ASSERT_TRUE(app.subscribe(std::string("dev2app/") + kDid + "/usrLinkTestApp"));
    app.publish(std::string("app2dev/") + kDid + "/usrLinkTestApp", kStatusQuery);
    auto answer = app.nextPublish();
    ASSERT_TRUE(answer.has_value()) << fleet.stats(kMac).dump();
    // 0x0091 with P0 03 and the status bytes.
    const Bytes expected = {0, 0, 0, 3, 6, 0, 0x00, 0x91, 0x03, 0x29, 0x00};
    EXPECT_EQ(*answer, expected);

    // And it keeps pinging on the new link.
    const int pings = fleet.count(kMac, "cloudPingResps");
    EXPECT_TRUE(eventually([&] { return fleet.count(kMac, "cloudPingResps") >= pings + 3 * 2; },
                           tev::test::kProcessPatienceMs));
    EXPECT_EQ(fleet.count(kMac, "cloudConnects"), 2);
}

}  // namespace
