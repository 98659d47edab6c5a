/*
 * Provides two MQTT peers on loopback, plus helpers that build and read packet bytes.
 * RawMqttServer serves one connection at a time on its own thread: it cuts the stream into
 * packets, records them and answers by script, while test threads change the script and read the
 * records under the same mutex. Mosquitto writes a config and a password file into a temporary
 * directory, spawns the real broker and waits until its ports accept connections.
 */
#include "support/mqttPeers.h"
#include "support/tempdir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>


extern char** environ;

namespace tevtest {

namespace {

// Length of one whole packet at the start of buf, 0 while incomplete, -1 when malformed.
long packetLength(const Bytes& buf) {
    // The length follows the type byte, seven bits per byte, lowest first, with the high bit
    // meaning more follow. For 0x30 0x80 0x01 the value is 0 + 1 * 128 = 128 and i ends at 3, so
    // the packet is whole at 131 bytes.
    if (buf.size() < 2) return 0;
    uint32_t value = 0;
    uint32_t mult = 1;
    size_t i = 1;
    for (;;) {
        if (i >= buf.size()) return 0;
        unsigned char b = buf[i++];
        value += (b & 0x7Fu) * mult;
        mult *= 128;
        if (!(b & 0x80)) break;
        // i is 5 after the fourth length byte; a continuation bit there exceeds what MQTT allows.
        if (i > 4) return -1;
    }
    size_t total = i + value;
    return buf.size() >= total ? static_cast<long>(total) : 0;
}

// The user name may hold '$': it goes as one argument, never through a shell.
void writeUser(const std::string& passwd, const Mosquitto::User& u) {
    // Waits for the tool to exit, so the password file is complete on return. The argv pointers
    // point into args, which must not change after they are taken.
    pid_t pid = -1;
    std::vector<std::string> args = {"mosquitto_passwd", "-b", passwd, u.name, u.password};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "mosquitto_passwd", nullptr, nullptr, argv.data(), environ) != 0) return;
    int st = 0;
    waitpid(pid, &st, 0);
}

// Only probes whether something listens on the port; the connection is closed at once.
bool connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The socket is already listening when the thread starts, so a client may connect as soon as the
// constructor returns. A port that can't be bound aborts the test process.
RawMqttServer::RawMqttServer(int port) : port_(port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listenFd_, 8) != 0) {
        std::perror("RawMqttServer bind");
        std::abort();
    }
    thread_ = std::thread([this] { run(); });
}

// Order matters: stop_ is set first, then the shutdowns wake a blocked thread, and the listening
// descriptor is closed only after the join, so run() never polls a closed or reused number.
RawMqttServer::~RawMqttServer() {
    stop_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (currentFd_ >= 0) shutdown(currentFd_, SHUT_RDWR);
    }
    thread_.join();
    close(listenFd_);
}

void RawMqttServer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit bounds how long a change of stop_ goes unnoticed.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        {
            // A new connection starts with empty packets_, while allPackets_ keeps growing for
            // countType().
            std::lock_guard<std::mutex> lk(mu_);
            ++connections_;
            currentFd_ = fd;
            peerClosed_ = false;
            packets_.clear();
        }
        serve(fd);
        {
            // Cleared before the close, so closeCurrent() and sendRaw() can't reach a descriptor
            // number that is closed or reused.
            std::lock_guard<std::mutex> lk(mu_);
            currentFd_ = -1;
        }
        close(fd);
    }
}

// TCP keeps no packet borders: one read may hold half a packet or several, so buf carries the
// remainder over to the next read.
void RawMqttServer::serve(int fd) {
    Bytes buf;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        unsigned char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            // Set only when reading ends, which includes a shutdown by closeCurrent(); the
            // scripted closes below return without setting it.
            std::lock_guard<std::mutex> lk(mu_);
            peerClosed_ = true;
            return;
        }
        buf.insert(buf.end(), chunk, chunk + n);
        for (;;) {
            long len = packetLength(buf);
            if (len <= 0) break;
            Bytes pkt(buf.begin(), buf.begin() + len);
            buf.erase(buf.begin(), buf.begin() + len);
            Bytes answer;
            bool closeNow = false;
            {
                // The script is read and the packet recorded under the lock, but the answer is
                // sent after it is released. Recording comes first, so a CONNECT that gets no
                // answer still shows up in packets().
                std::lock_guard<std::mutex> lk(mu_);
                packets_.push_back(pkt);
                allPackets_.push_back(pkt);
                unsigned char type = pkt[0] & 0xF0;
                if (type == 0x10) {
                    if (onConnect_ == OnConnect::CloseWithoutAnswer) return;
                    answer = connAck_;
                    closeNow = closeAfterAck_;
                } else if (type == 0x80 && answer_) {
                    // Skips the length bytes to find the packet id that SUBACK must repeat. For
                    // 0x82 0x08 0x00 0x05 idAt becomes 2 and the answer is 0x90 0x03 0x00 0x05
                    // 0x00, granting QoS 0.
                    size_t idAt = 1;
                    while (idAt < pkt.size() && (pkt[idAt] & 0x80)) ++idAt;
                    ++idAt;  // past the last length byte
                    if (idAt + 2 <= pkt.size()) answer = {0x90, 0x03, pkt[idAt], pkt[idAt + 1], 0x00};
                } else if (type == 0xC0 && answer_) {
                    answer = {0xD0, 0x00};
                }
            }
            // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that
            // would end the test process.
            if (!answer.empty() && send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
            if (closeNow) return;
        }
    }
}

int RawMqttServer::connections() const {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_;
}

std::vector<Bytes> RawMqttServer::packets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return packets_;
}

int RawMqttServer::countType(unsigned char type) const {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    // The flag bits are masked off, so pass the type with a zero low nibble: 0x80 counts SUBSCRIBE
    // packets that start with 0x82.
    for (const auto& p : allPackets_) n += (p[0] & 0xF0) == type;
    return n;
}

bool RawMqttServer::peerClosed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return peerClosed_;
}

void RawMqttServer::closeCurrent() {
    std::lock_guard<std::mutex> lk(mu_);
    // Shuts down without closing, because run() owns the descriptor and closes it once serve()
    // returns.
    if (currentFd_ >= 0) shutdown(currentFd_, SHUT_RDWR);
}

bool RawMqttServer::sendRaw(const Bytes& b) {
    std::lock_guard<std::mutex> lk(mu_);
    if (currentFd_ < 0) return false;
    return send(currentFd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// pred runs without mu_ held, so it may call the locking getters. The check after the loop catches
// a change during the last sleep and still runs once when ms is 0.
bool RawMqttServer::waitFor(const std::function<bool()>& pred, int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Expects exactly one whole packet, since the payload is taken up to the end of pkt. Either output
// may be null.
bool RawMqttServer::parsePublish(const Bytes& pkt, std::string* topic, Bytes* payload) {
    if (pkt.empty() || (pkt[0] & 0xF0) != 0x30) return false;
    size_t i = 1;
    uint32_t rem = 0, mult = 1;
    while (i < pkt.size()) {
        unsigned char b = pkt[i++];
        rem += (b & 0x7Fu) * mult;
        mult *= 128;
        if (!(b & 0x80)) break;
    }
    if (i + 2 > pkt.size()) return false;
    size_t tlen = (size_t(pkt[i]) << 8) | pkt[i + 1];
    i += 2;
    if (i + tlen > pkt.size()) return false;
    if (topic) topic->assign(pkt.begin() + static_cast<long>(i), pkt.begin() + static_cast<long>(i + tlen));
    i += tlen;
    // QoS 1 and 2 put a two-byte packet id between topic and payload; QoS 0 has none.
    if (pkt[0] & 0x06) i += 2;
    if (payload) payload->assign(pkt.begin() + static_cast<long>(i), pkt.end());
    return true;
}

// Builds a QoS 0 PUBLISH, so no packet id is written. The topic length must fit in two bytes. A
// body of 200 bytes gets the length bytes 0xC8 0x01: 200 % 128 = 72 with the high bit set, then 1.
Bytes RawMqttServer::publish(const std::string& topic, const Bytes& payload) {
    Bytes body{static_cast<unsigned char>(topic.size() >> 8), static_cast<unsigned char>(topic.size())};
    body.insert(body.end(), topic.begin(), topic.end());
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes out{0x30};
    size_t n = body.size();
    do {
        unsigned char b = n % 128;
        n /= 128;
        out.push_back(b | (n ? 0x80 : 0));
    } while (n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Mosquitto::Mosquitto(int port, const Tls& tls, const std::vector<User>& users) {
    std::string templPath = tev::test::tempBase() + "/tev-mosquitto-XXXXXX";
    char* templ = templPath.data();
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    std::string passwd = dir_ + "/passwd";
    // mosquitto_passwd without its create option needs an existing file, so an empty one is made
    // first.
    std::ofstream(passwd).close();
    for (const auto& u : users) writeUser(passwd, u);
    logPath_ = dir_ + "/mosquitto.log";
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // Staying root lets the broker read the directory, which mkdtemp makes accessible to its owner
    // only. Shared listener settings apply the password file to the TLS listener too.
    conf << "user root\npersistence false\nlog_dest file " << logPath_ << "\nlog_type all\n"
         << "per_listener_settings false\nallow_anonymous false\npassword_file " << passwd << "\n"
         << "listener " << port << " 127.0.0.1\n";
    if (tls.port > 0) {
        conf << "listener " << tls.port << " 127.0.0.1\ncafile " << tls.caFile << "\ncertfile " << tls.certFile
             << "\nkeyfile " << tls.keyFile << "\ntls_version tlsv1.2\n";
    }
    conf.close();
    std::vector<std::string> args = {"mosquitto", "-c", dir_ + "/mosquitto.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, argv.data(), environ) != 0) {
        // A failed spawn leaves the pid unspecified; -1 keeps addUser() and the destructor from
        // signalling anything.
        pid_ = -1;
        return;
    }
    // Tries for about ten seconds; ready_ needs both ports to accept when TLS is on, and otherwise
    // stays false for the test to check.
    for (int i = 0; i < 1000 && !ready_; ++i) {
        ready_ = connectTo(port) && (tls.port <= 0 || connectTo(tls.port));
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The file is complete before the signal, but the broker reloads it in its own time, so the user
// may not be accepted right on return.
void Mosquitto::addUser(const User& user) {
    writeUser(dir_ + "/passwd", user);
    if (pid_ > 0) kill(pid_, SIGHUP);
}

Mosquitto::~Mosquitto() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st = 0;
        // The broker must be gone before its directory is removed, as it still writes its log
        // there.
        waitpid(pid_, &st, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
}

Bytes lanPacket(int cmd, const Bytes& payload) {
    Bytes out{0, 0, 0, 3};
    // The length counts the zero byte, the two command bytes and the payload. An empty payload
    // gives the single byte 3; 125 bytes give 128, written as 0x80 0x01.
    size_t len = payload.size() + 3;
    do {
        unsigned char b = len & 0x7F;
        len >>= 7;
        out.push_back(b | (len ? 0x80 : 0));
    } while (len);
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(cmd >> 8));
    out.push_back(static_cast<unsigned char>(cmd));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes hexBytes(const std::string& hex) {
    Bytes out;
    // Takes digits in pairs, so a single digit left at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// Writes two lowercase digits per byte, so hexBytes() turns the result back into the same bytes.
std::string toHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace tevtest
