#pragma once
// The packet-length engine's UDP sender (one IPv4 and one IPv6 socket) and receiver.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ESP_ByteUtil.h"
#include "net/wakeableReceive.h"
#include "provisioningNetwork.h"

namespace tev {

class ESPUDPSocketClient {
public:
    // No sender (nullptr) when a socket cannot be made.
    static std::shared_ptr<ESPUDPSocketClient> create(std::shared_ptr<ProvisioningNetwork> net);
    ~ESPUDPSocketClient();
    ESPUDPSocketClient(const ESPUDPSocketClient&) = delete;
    ESPUDPSocketClient& operator=(const ESPUDPSocketClient&) = delete;

    // Sends bodies [offset, offset + count) of the list, one datagram each, pausing
    // intervalMs after each; the stop flag is read before the first and after every body.
    void sendDataWithBytesArray2(const std::vector<Bytes>& bytesArray, std::size_t offset, std::size_t count,
                                 const std::string& targetHostName, int port, long long intervalMs);
    void sendDataWithBytesArray2(const std::vector<Bytes>& bytesArray, const std::string& targetHostName, int port,
                                 long long intervalMs);
    void interrupt() { isStop_.store(true); }
    void close();

private:
    explicit ESPUDPSocketClient(std::shared_ptr<ProvisioningNetwork> net) : net_(std::move(net)) {}
    std::shared_ptr<ProvisioningNetwork> net_;
    int sckFd4_ = -1;
    int sckFd6_ = -1;
    std::atomic<bool> isStop_{false};
    bool isClosed_ = false;
};

class ESPUDPSocketServer {
public:
    // Both sockets on `port` (0: any free port, the IPv4 one decides); nullptr when a step fails.
    static std::shared_ptr<ESPUDPSocketServer> create(std::shared_ptr<ProvisioningNetwork> net, int port,
                                                      int socketTimeoutMs);
    ~ESPUDPSocketServer();
    ESPUDPSocketServer(const ESPUDPSocketServer&) = delete;
    ESPUDPSocketServer& operator=(const ESPUDPSocketServer&) = delete;

    int port() const { return port_; }
    void setSocketTimeout(int ms);
    bool setSocketTimeout(int ms, int fd);
    // The next datagram's bytes when it has exactly `len` bytes (at most 64 are read). A
    // receive waits until a datagram arrives, the socket's receive time-out passes (nothing
    // then) or the receiver is closed.
    std::optional<Bytes> receiveSpecLenBytes4(std::size_t len);
    std::optional<Bytes> receiveSpecLenBytes6(std::size_t len);
    int receiveOneByte4();
    int receiveOneByte6();
    void interrupt() { close(); }
    // Ends every waiting receive; the descriptors are released with the receiver, never
    // while a receive may still poll them.
    void close();
    bool isClosed() const { return wake_.signalled(); }

private:
    ESPUDPSocketServer() = default;
    std::optional<Bytes> receiveSpecLen(int fd, std::size_t len, const char* what);
    static int receiveTimeoutMs(int fd);
    std::mutex lock_;
    int port_ = 0;
    int sckFd4_ = -1;
    int sckFd6_ = -1;
    net::WakeFd wake_;
};

// Addresses of the phone's interfaces, the Wi-Fi interface's by name from the seam.
class ESP_WifiUtil {
public:
    static std::optional<std::map<std::string, std::string>> getIPAddresses();
    static std::optional<std::string> getIPAddress4();
    static std::optional<std::string> getIpAddress6();
    static std::string getIPAddress(bool preferIPv4);
};

}  // namespace tev
