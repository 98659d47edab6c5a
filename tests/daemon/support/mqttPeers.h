#pragma once
// MQTT peers for the cloud-session tests: a scripted raw server speaking just enough MQTT 3.1
// (its own parser, never the product's codec), and a real mosquitto broker started inside the
// test's namespace with a password file and, when asked, a TLS listener.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevtest {

using Bytes = std::vector<unsigned char>;

class RawMqttServer {
public:
    // What the server does with the CONNECT of each connection.
    enum class OnConnect { Answer, CloseWithoutAnswer };

    explicit RawMqttServer(int port);
    ~RawMqttServer();

    void setConnAck(const Bytes& ack) {
        std::lock_guard<std::mutex> lk(mu_);
        connAck_ = ack;
    }
    void setOnConnect(OnConnect o) {
        std::lock_guard<std::mutex> lk(mu_);
        onConnect_ = o;
    }
    // Closes each connection right after answering its CONNECT.
    void setCloseAfterConnAck(bool on) {
        std::lock_guard<std::mutex> lk(mu_);
        closeAfterAck_ = on;
    }
    // Answers SUBSCRIBE with SUBACK and PINGREQ with PINGRESP (off: stays silent).
    void setAnswer(bool on) {
        std::lock_guard<std::mutex> lk(mu_);
        answer_ = on;
    }
    int connections() const;
    // Every whole packet received on the current (or last) connection, in order.
    std::vector<Bytes> packets() const;
    // Packets of that type (high nibble) received so far on any connection.
    int countType(unsigned char type) const;
    bool peerClosed() const;
    // Closes the current connection from the server's side.
    void closeCurrent();
    // Sends raw bytes on the current connection.
    bool sendRaw(const Bytes& b);
    bool waitFor(const std::function<bool()>& pred, int ms = 10000) const;

    // Own parser: type nibble, topic and payload of a PUBLISH.
    static bool parsePublish(const Bytes& pkt, std::string* topic, Bytes* payload);
    static Bytes publish(const std::string& topic, const Bytes& payload);

private:
    void run();
    void serve(int fd);
    int listenFd_ = -1;
    int port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    Bytes connAck_{0x20, 0x02, 0x00, 0x00};
    OnConnect onConnect_ = OnConnect::Answer;
    bool closeAfterAck_ = false;
    bool answer_ = true;
    int connections_ = 0;
    int currentFd_ = -1;
    bool peerClosed_ = false;
    std::vector<Bytes> packets_;
    std::vector<Bytes> allPackets_;
};

class Mosquitto {
public:
    struct User {
        std::string name;
        std::string password;
    };
    struct Tls {
        int port = 0;  // 0: no TLS listener
        std::string caFile, certFile, keyFile;
    };
    // Plain listener on `port`, and a TLS listener when tls.port > 0.
    Mosquitto(int port, const Tls& tls, const std::vector<User>& users);
    ~Mosquitto();
    bool ready() const { return ready_; }
    // Adds a user to the password file and makes the broker read it again (SIGHUP).
    void addUser(const User& user);
    const std::string& log() const { return logPath_; }

private:
    std::string dir_;
    std::string logPath_;
    int pid_ = -1;
    bool ready_ = false;
};

// One local-network packet written from the wire format (version 3, varint length).
Bytes lanPacket(int cmd, const Bytes& payload);
Bytes hexBytes(const std::string& hex);
std::string toHex(const Bytes& b);

}  // namespace tevtest
