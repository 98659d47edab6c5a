#pragma once
// Reachability probe: after a connect time-out, four ICMP echo requests to a public host
// (a setting) on a thread of its own. Its only outcome is log lines; nothing waits for it.
//
// Linux datagram ICMP sockets (SOCK_DGRAM, IPPROTO_ICMP) hand back the ICMP message without
// the IP header and put their own identifier into the request; the reply checks accept
// that form as well as the raw form (20-byte IPv4 header + 48 bytes).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Probe result codes, as shown in the final line.
enum {
    TEV_PING_OK = 68,
    TEV_PING_NO_MEMORY = -1,
    TEV_PING_TIMEOUT = -2,
    TEV_PING_IO_ERROR = -3,
    TEV_PING_FOREIGN_SOURCE = -4,
    TEV_PING_NOT_ECHO_REPLY = -5,
    TEV_PING_BAD_CHECKSUM = -6,
    TEV_PING_ID_MISMATCH = -7,
};

constexpr std::size_t kTevPingRequestSize = 48;
constexpr std::size_t kTevPingRawReplySize = 68;

// The socket side of the probe; tests give a fake.
class TevIcmpTransport {
public:
    virtual ~TevIcmpTransport() = default;
    // Creates the socket (2.5 s send and receive time-outs). False: the probe ends.
    virtual bool open(std::string* error) = 0;
    // Bytes sent, or -1 with errno set.
    virtual long send(const unsigned char* msg, std::size_t len, const sockaddr_in& to) = 0;
    // Bytes read (one datagram), or -1 with errno set.
    virtual long recv(unsigned char* buf, std::size_t len, sockaddr_in* from) = 0;
    // The identifier replies carry when `sent` was put into the request.
    virtual std::uint16_t replyIdentifier(std::uint16_t sent) = 0;
    virtual void close() = 0;
};

// Linux ICMP datagram socket.
class TevIcmpDatagramTransport final : public TevIcmpTransport {
public:
    ~TevIcmpDatagramTransport() override { close(); }
    bool open(std::string* error) override;
    long send(const unsigned char* msg, std::size_t len, const sockaddr_in& to) override;
    long recv(unsigned char* buf, std::size_t len, sockaddr_in* from) override;
    std::uint16_t replyIdentifier(std::uint16_t sent) override;
    void close() override;

private:
    int fd_ = -1;
};

// Where a probe writes its lines and how it resolves the target: the daemon log and
// TevWifiSDKGetIPByDomain for the daemon; the client log brings its own.
struct TevPingEnv {
    std::function<void(const std::string&)> debug;
    std::function<void(const std::string&)> error;
    std::function<void(const char* host, char* ip)> resolve;
};

struct TevPingResult {
    int code = 0;         // the last result code
    int replies = 0;      // valid replies counted
    double averageMs = 0; // NaN when none was counted
    std::string ip;
    std::uint16_t identifier = 0;
};

// Internet checksum (ones' complement of the ones' complement sum of 16-bit words).
std::uint16_t TevIcmpChecksum(const unsigned char* data, std::size_t len);
// The 48-byte echo request.
void TevIcmpBuildRequest(unsigned char out[kTevPingRequestSize], std::uint16_t identifier, std::uint16_t seq,
                         std::uint64_t sendMicros);
// Checks one received datagram: TEV_PING_OK or a negative code; *seq gets its sequence number.
int TevIcmpCheckReply(const unsigned char* data, long len, const sockaddr_in& from, const sockaddr_in& dest,
                      std::uint16_t expectedIdentifier, std::uint16_t* seq);

// One whole probe, synchronously (the thread body of every starter).
TevPingResult TevPingRun(TevIcmpTransport& transport, const std::string& host, const TevPingEnv& env);

// Daemon starter: a detached thread probing the probe-host setting into the daemon log.
void TevWifiSDKPingBaiduAsync(void);
// Number of probes the daemon starters have started (tests count them).
int TevWifiSDKPingStartCount(void);
// The daemon's probe environment (daemon log, plain resolver).
TevPingEnv TevWifiSDKPingEnv(void);
