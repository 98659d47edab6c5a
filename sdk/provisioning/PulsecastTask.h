/*
 * Carries an SSID and key to modules through the lengths of datagrams and collects the replies.
 * create settles on IPv4 or IPv6 and sets up both sockets; executeForResults builds the bodies,
 * queues listenAsyn to run beside it and sends through execute on the caller's thread. The two
 * sides meet in the result list, guarded by resultMu_, and in atomic flags: whichever side is done
 * first raises isInterrupt_, which ends the other. A task is good for one run, so each attempt
 * needs a new one.
 */
#pragma once
// One run of the packet-length engine: guide and data codes sent to 234.n.n.n (or ff02::1 on
// the Wi-Fi interface) in 6 s cycles, while a listener takes the modules' replies.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ESPUDPSocketClient.h"
#include "ESP_ByteUtil.h"
#include "provisioningNetwork.h"

namespace tev {

// Timings, lengths and ports of one run. Several getters pick the IPv4 or IPv6 variant from
// isIPv4Supported, so that flag must be settled before a port or length is read.
class ESPTaskParameter {
public:
    long long getIntervalGuideCodeMillisecond() const { return intervalGuideCodeMillisecond; }
    long long getIntervalDataCodeMillisecond() const { return intervalDataCodeMillisecond; }
    long long getTimeoutGuideCodeMillisecond() const { return timeoutGuideCodeMillisecond; }
    long long getTimeoutTotalCodeMillisecond() const { return timeoutTotalCodeMillisecond; }
    int getTotalRepeatTime() const { return totalRepeatTime; }
    int getPulsecastResultOneLen() const { return pulsecastResultOneLen; }
    int getPulsecastResultMacLen() const { return pulsecastResultMacLen; }
    int getPulsecastResultIpLen() const { return isIPv4Supported ? pulsecastResultIpLen4 : pulsecastResultIpLen6; }
    int getPulsecastResultTotalLen() const {
        return isIPv4Supported ? pulsecastResultTotalLen4 : pulsecastResultTotalLen6;
    }
    int getPortListening() const { return isIPv4Supported ? portListening4 : portListening6; }
    int getTargetPort() const { return isIPv4Supported ? targetPort4 : targetPort6; }
    int getWaitUdpReceivingMillisecond() const { return waitUdpReceivingMillisecond; }
    int getWaitUdpSendingMillisecond() const { return waitUdpSendingMillisecond; }
    // Derived, not stored: 15000 + 45000 = 60000 ms by default, and setWaitUdpTotalMillisecond
    // changes only the sending part.
    int getWaitUdpTotalMillisecond() const { return waitUdpReceivingMillisecond + waitUdpSendingMillisecond; }
    // Refused (logged, nothing changed) below a cycle plus the receiving time.
    void setWaitUdpTotalMillisecond(int total);
    int getThresholdSucBroadcastCount() const { return thresholdSucBroadcastCount; }
    int getExpectTaskResultCount() const { return expectTaskResultCount; }
    void setExpectTaskResultCount(int n) { expectTaskResultCount = n; }
    bool getIsIPv4Supported() const { return isIPv4Supported; }
    void setIsIPv4Supported(bool on) { isIPv4Supported = on; }
    void setPortListening6(int port) { portListening6 = port; }
    // IPv6: "ff02::1%<wifi>"; IPv4: "234.n.n.n", n = (process-wide counter mod 100) + 1.
    std::string getTargetHostname() const;
    static void resetTargetCounterForTest();

    long long intervalGuideCodeMillisecond = 10;
    long long intervalDataCodeMillisecond = 10;
    long long timeoutGuideCodeMillisecond = 2000;
    long long timeoutTotalCodeMillisecond = 6000;
    int totalRepeatTime = 1;
    int pulsecastResultOneLen = 1;
    int pulsecastResultMacLen = 6;
    int pulsecastResultIpLen4 = 4, pulsecastResultIpLen6 = 16;
    // One check byte, the MAC and the address: 1 + 6 + 4 = 11 and 1 + 6 + 16 = 23. These are
    // values of their own, so a changed part length must be carried over here.
    int pulsecastResultTotalLen4 = 11, pulsecastResultTotalLen6 = 23;
    int portListening4 = 18266, portListening6 = 0;
    int targetPort4 = 7001, targetPort6 = 7001;
    int waitUdpReceivingMillisecond = 15000;
    int waitUdpSendingMillisecond = 45000;
    int thresholdSucBroadcastCount = 1;
    int expectTaskResultCount = 1;
    bool isIPv4Supported = true;
    std::string wifiInterface = "en0";
};

// bssid and ipAddrData are filled from a module's reply; the entry made for a run without results
// leaves both empty, so read isSuc first.
struct PulsecastResult {
    bool isSuc = false;
    std::string bssid;
    Bytes ipAddrData;
    bool isCancelled = false;
    std::string description() const;
};

class PulsecastDelegate {
public:
    virtual ~PulsecastDelegate() = default;
    // Runs on the listener's thread while resultMu_ is held, so a slow handler holds up both the
    // result list and the next reply.
    virtual void onPulsecastResultAddedWithResult(const PulsecastResult& result) = 0;
};

class PulsecastTask : public std::enable_shared_from_this<PulsecastTask> {
public:
    static constexpr const char* kVersion = "v0.3.5.2";
    // nullptr for a missing or empty SSID.
    static std::shared_ptr<PulsecastTask> create(const std::string& apSsid, const std::string& apBssid,
                                                 const std::string& apPwd, bool isSsidHidden,
                                                 std::optional<int> timeoutMillisecond = std::nullopt);
    ~PulsecastTask();

    // Blocks for the run; n below 1 means no limit on results.
    std::vector<PulsecastResult> executeForResults(int n);
    // The first result of a run, which may be the failure entry; nullopt when this task was
    // already executed.
    std::optional<PulsecastResult> executeForResult();
    void interrupt();
    bool isCancelled() const { return isCancelled_.load(); }
    void setPulsecastDelegate(std::shared_ptr<PulsecastDelegate> d);

    const ESPTaskParameter& parameter() const { return parameter_; }
    const Bytes& localInetAddrData() const { return localInetAddrData_; }
    // Threads of any task still at work (senders in executeForResults and listeners): what a
    // test or a stop waits on.
    static int liveThreads();
    static int liveSenders();

private:
    PulsecastTask() = default;
    bool execute(const std::vector<Bytes>& gc, const std::vector<Bytes>& dc);
    void listenAsyn(int expectDataLen);
    void putPulsecastResult(bool isSuc, const std::string& bssid, const Bytes& inetAddr);
    std::vector<PulsecastResult> getPulsecastResultList();
    void internalInterrupt();
    void notify();
    void sleepFor(int ms);

    std::string apSsid_, apBssid_, apPwd_;
    bool isSsidHidden_ = false;
    ESPTaskParameter parameter_;
    std::shared_ptr<ProvisioningNetwork> net_;
    std::shared_ptr<ESPUDPSocketClient> client_;
    std::shared_ptr<ESPUDPSocketServer> server_;
    Bytes localInetAddrData_;

    // Guards results_, bssidTaskSucCountDict_ and delegate_ between the listener, the sender and
    // whoever sets the delegate.
    std::mutex resultMu_;
    std::vector<PulsecastResult> results_;
    std::map<std::string, int> bssidTaskSucCountDict_;
    std::shared_ptr<PulsecastDelegate> delegate_;

    // Set by notify and never cleared, which fits a task that runs once.
    std::atomic<bool> isWakeUp_{false};
    // isCancelled_ is set by interrupt() alone, while isInterrupt_ also marks a normal end.
    std::atomic<bool> isSuc_{false}, isInterrupt_{false}, isCancelled_{false}, isExecutedAlready_{false};
};

}  // namespace tev
