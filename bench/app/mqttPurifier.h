/*
 * One background thread owns the socket, the status bytes and both byte buffers, and other threads
 * steer it and watch it through the public atomics. Each pass of its loop reads the switches,
 * queues reports or notices, polls, sends what the socket will take, then cuts whole packets out
 * of the input and answers them into the same output queue. Because everything leaves through that
 * one queue, answers keep their place behind reports queued earlier. A write changes the status
 * that later reports and answers carry.
 */
#pragma once
// A purifier joined to the broker, in C++ (a script would not reach the rates): MQTT 3.1.1 over
// a plain socket, its own few packets. It subscribes to its requests ("app2dev/<did>/+"),
// answers status queries and writes on "dev2app/<did>/<the app's client id>" (a write also
// reported on "dev2app/<did>"), and while loud publishes its status reports on "dev2app/<did>"
// at a rate or as fast as the broker takes them; while flipping, its online notice online and
// offline in turn, as fast as the broker takes them.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/client/benchPurifiers.h"

namespace tevbench {

// Neither copyable nor movable: the atomics forbid it, and the thread holds this object's address.
class MqttPurifier {
public:
    MqttPurifier(int port, std::string did, std::string mac, const Bytes& status)
        : port_(port), did_(std::move(did)), mac_(std::move(mac)), status_(status), thread_([this] { run(); }) {}
    ~MqttPurifier() {
        // The flag must be set before the join, or run() would never leave its loop; the main
        // loop's poll waits at most 20 ms before testing it again.
        stop_ = true;
        thread_.join();
    }
    std::atomic<bool> subscribed{false};
    std::atomic<bool> loud{false};
    std::atomic<double> loudRate{0};  // reports a second while loud (0: as fast as the broker takes them)
    std::atomic<bool> flipping{false};
    // While set, the loud reports are transparent data (P0 0x06 with the status bytes).
    std::atomic<bool> transparent{false};
    // Both count what was put in the output queue, which can run ahead of what the socket has
    // taken.
    std::atomic<std::uint64_t> loudReports{0}, notices{0};
    std::atomic<long> writes{0};
    HopTimes hops;

private:
    // MQTT's variable-length size: seven bits a byte, lowest first, the top bit saying that more
    // follow. 321 becomes 0xC1 0x02, and 0 still gives one zero byte, which is why the loop tests
    // at the end.
    static Bytes remaining(std::size_t n) {
        Bytes out;
        do {
            unsigned char b = n & 0x7F;
            n >>= 7;
            out += static_cast<char>(n ? (b | 0x80) : b);
        } while (n);
        return out;
    }
    static Bytes mqtt(unsigned char first, const Bytes& body) { return Bytes(1, static_cast<char>(first)) + remaining(body.size()) + body; }
    static Bytes publish(const std::string& topic, const Bytes& payload) { return mqtt(0x30, field(topic) + payload); }

    // One whole MQTT packet from the front of buf: its first byte and body.
    static bool takeMqtt(Bytes& buf, unsigned char* first, Bytes* body) {
        if (buf.size() < 2) return false;
        std::size_t len = 0, i = 1;
        int shift = 0;
        for (;;) {
            // The length takes at most four bytes, at indexes 1 to 4. Running out of input here
            // leaves buf as it was, so the caller can append more and try again.
            if (i >= buf.size() || i > 4) return false;
            unsigned char b = static_cast<unsigned char>(buf[i++]);
            len |= static_cast<std::size_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
            shift += 7;
        }
        if (buf.size() < i + len) return false;
        *first = static_cast<unsigned char>(buf[0]);
        *body = buf.substr(i, len);
        buf.erase(0, i + len);
        return true;
    }

    int connectBroker() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A module's send buffer (see NativePurifiers).
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kModuleSendBuffer, sizeof kModuleSendBuffer);
        sockaddr_in a = addrOf("127.0.0.1", port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // CONNECT: "MQTT" level 4, clean session, no keep-alive; SUBSCRIBE to its requests.
        const Bytes connect = mqtt(0x10, field("MQTT") + "\x04\x02" + Bytes(2, '\0') + field("bench-purifier-" + mac_));
        // SUBSCRIBE needs the flag bits 0010, hence 0x82. The packet identifier is 1, built with
        // an explicit length because its first byte is zero; the last byte asks for QoS 0.
        const Bytes subscribe = mqtt(0x82, Bytes("\x00\x01", 2) + field("app2dev/" + did_ + "/+") + Bytes(1, '\0'));
        // Both packets go out without waiting for the CONNACK, which MQTT 3.1.1 allows. The socket
        // is still blocking here; run() makes it non-blocking afterwards.
        sendAll(fd, connect + subscribe);
        return fd;
    }

    void answer(const std::string& topic, const Bytes& lan, Bytes& out) {
        int cmd;
        Bytes p;
        Bytes buf = lan;
        if (!takePacket(buf, &cmd, &p)) return;
        const std::string prefix = "app2dev/" + did_ + "/";
        // The answer goes back under the last part of the request's topic: with did "d1",
        // "app2dev/d1/c7" is answered on "dev2app/d1/c7".
        const std::string to = "dev2app/" + did_ + "/" + (topic.size() > prefix.size() ? topic.substr(prefix.size()) : "");
        if (cmd == 0x0090) {
            if (!p.empty() && p[0] == 0x02) {
                out += publish(to, packet(0x0091, "\x03" + status_));
            } else {
                ++writes;
                applyFlaggedWrite(status_, p);
                // Stamped after the write is applied, since the index into hops.recv is read from
                // the updated status.
                stamp(onMinutesOf(status_));
                out += publish(to, packet(0x0091, "\x04" + status_));
            }
        } else if (cmd == 0x0093 && p.size() > 4) {
            // The four leading bytes are echoed in the reply so the sender can match it to its
            // request; the size test above also guarantees that p[4] exists.
            const Bytes sn = p.substr(0, 4);
            if (p[4] == 0x02) {
                out += publish(to, packet(0x0094, sn + "\x03" + status_));
            } else {
                ++writes;
                applyFlaggedWrite(status_, p.substr(4));
                stamp(onMinutesOf(status_));
                out += publish(to, packet(0x0094, sn + "\x03" + status_));
                out += publish("dev2app/" + did_, packet(0x0091, "\x04" + status_));
            }
        }
    }
    void stamp(int value) {
        // Values outside the table are ignored, and a repeated value overwrites the earlier time.
        if (value >= 0 && value < static_cast<int>(hops.recv.size())) hops.recv[static_cast<std::size_t>(value)] = BenchClock::now();
    }

    void run() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            fd = connectBroker();
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        Bytes in, out;
        bool wasLoud = false, online = false;
        TimePoint pacedFrom;
        std::uint64_t paced = 0;
        const std::string reports = "dev2app/" + did_;
        while (!stop_) {
            const bool loudNow = loud.load(), flipNow = flipping.load();
            const double rate = loudRate.load();
            // Pacing starts afresh each time loud is seen to turn on, so quiet time doesn't build
            // up a burst.
            if (loudNow && !wasLoud) {
                pacedFrom = BenchClock::now();
                paced = 0;
            }
            wasLoud = loudNow;
            if (loudNow && rate > 0) {
                const double due = rate * std::chrono::duration<double>(BenchClock::now() - pacedFrom).count();
                const Bytes report = publish(reports, packet(0x0091, (transparent.load() ? "\x06" : "\x04") + status_));
                // Catches up with the clock: at 1000 a second, 20.5 ms after the start, due is
                // 20.5 and paced stops at 21. If the queue reaches 1 MiB first, the shortfall
                // stays in paced and is made up on later passes.
                for (; static_cast<double>(paced) < due && out.size() < (1u << 20); ++paced) {
                    out += report;
                    ++loudReports;
                }
            } else if (loudNow && out.size() < 65536) {
                const Bytes report = publish(reports, packet(0x0091, (transparent.load() ? "\x06" : "\x04") + status_));
                // Batches of 64 are added only while under 64 KiB is waiting, so the broker's pace
                // limits the rate and the queue stays bounded.
                for (int k = 0; k < 64; ++k) out += report;
                loudReports += 64;
            }
            if (flipNow && out.size() < 65536) {
                for (int k = 0; k < 64; ++k) {
                    // Starts from false, so a batch opens with online and, 64 being even, closes
                    // with offline.
                    online = !online;
                    out += publish(reports, packet(0x0092, field(mac_) + field(did_) + Bytes(1, online ? '\x01' : '\0')));
                }
                notices += 64;
            }
            const bool busy = (loudNow && rate <= 0) || flipNow;
            // POLLOUT is asked for only with something to send; otherwise a writable socket would
            // wake the poll at once and the idle loop would spin.
            pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            ::poll(&p, 1, busy || (loudNow && rate > 0) ? 1 : 20);
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // A partial send drops only the bytes taken, so the next one resumes mid-packet
                // and the stream stays intact.
                if (n > 0) out.erase(0, static_cast<std::size_t>(n));
            }
            if (p.revents & (POLLIN | POLLHUP)) {
                char buf[65536];
                ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                // Zero bytes means the broker closed the connection; the thread then ends and does
                // not reconnect.
                if (got == 0) break;
                if (got > 0) in.append(buf, static_cast<std::size_t>(got));
                unsigned char first;
                Bytes body;
                // One read may bring several packets or part of one; an unfinished tail waits in
                // the input buffer for the next read.
                while (takeMqtt(in, &first, &body)) {
                    // 0x90 is SUBACK, so subscribed turns true only after the broker has replied
                    // to the SUBSCRIBE.
                    if ((first & 0xF0) == 0x90) subscribed = true;
                    if ((first & 0xF0) != 0x30 || body.size() < 2) continue;
                    const std::size_t tlen = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
                    if (body.size() < 2 + tlen) continue;
                    // The payload follows the two length bytes and the topic, plus a two-byte
                    // packet identifier when the QoS bits are set: a 13-byte topic puts it at 15
                    // for QoS 0 and at 17 for QoS 1.
                    const std::size_t at = 2 + tlen + ((first & 0x06) ? 2 : 0);
                    if (body.size() < at) continue;
                    answer(body.substr(2, tlen), body.substr(at), out);
                }
            }
        }
        ::close(fd);
    }

    int port_;
    std::string did_, mac_;
    Bytes status_;
    std::atomic<bool> stop_{false};
    // Must stay the last member: members are built in declaration order, and the thread uses the
    // others as soon as it starts.
    std::thread thread_;
};

}  // namespace tevbench
