// Timeline of a run with total time T: sending for T - 15 s in 6 s cycles (2 s of guide
// bodies, then data codes round the datum), then up to 15 s for replies, then the run
// interrupts itself. The listener runs beside it from the start and ends with the interrupt.
#include "PulsecastTask.h"

#include <climits>
#include <cstdio>

#include "ESP_NetUtil.h"
#include "PulsecastGenerator.h"
#include "dispatch/dispatch.h"
#include "provisioningError.h"

namespace tev {

namespace {
std::atomic<unsigned> gTargetCounter{0};
std::atomic<int> gLiveThreads{0};
std::atomic<int> gLiveSenders{0};
constexpr long long kWakeCheckMs = 100;  // the final wait notices a wake-up within this

// Counts the calling thread for as long as executeForResults runs, whichever return it takes.
// Threads go up first and down last, so at no instant are there more senders than threads.
struct LiveSender {
    LiveSender() {
        gLiveThreads.fetch_add(1);
        gLiveSenders.fetch_add(1);
    }
    ~LiveSender() {
        gLiveSenders.fetch_sub(1);
        gLiveThreads.fetch_sub(1);
    }
};

long long msSince(ProvisioningNetwork& net, clock::MonoTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(net.now() - t).count();
}
}  // namespace

// ------------------------------------------------------------------------- parameter

void ESPTaskParameter::setWaitUdpTotalMillisecond(int total) {
    // The least total accepted is 15000 + 6000 = 21000 ms, room for one full cycle plus the reply
    // wait. A total of 30000 gives 15000 ms of sending; 20000 is refused and the earlier value
    // stays.
    if (total < waitUdpReceivingMillisecond + getTimeoutTotalCodeMillisecond()) {
        provisioningConsole(
            "PulsecastTaskParameter waitUdpTotalMillisecod is invalid, it is less than mWaitUdpReceivingMilliseond + "
            "[self getTimeoutTotalCodeMillisecond]");
        return;
    }
    waitUdpSendingMillisecond = total - waitUdpReceivingMillisecond;
}

std::string ESPTaskParameter::getTargetHostname() const {
    if (!isIPv4Supported) return "ff02::1%" + wifiInterface;
    unsigned n = gTargetCounter.fetch_add(1) % 100 + 1;
    char text[32];
    std::snprintf(text, sizeof(text), "234.%u.%u.%u", n, n, n);
    return text;
}

void ESPTaskParameter::resetTargetCounterForTest() { gTargetCounter.store(0); }

std::string PulsecastResult::description() const {
    std::string addr;
    if (ipAddrData.size() == 4)
        addr = ESP_NetUtil::descriptionInetAddr4ByData(ipAddrData).value_or("");
    else if (ipAddrData.size() == 16)
        addr = ESP_NetUtil::descriptionInetAddr6ByData(ipAddrData).value_or("");
    return "[isSuc: " + std::string(isSuc ? "YES" : "NO") + ",isCancelled: " + (isCancelled ? "YES" : "NO") +
           ",bssid: " + bssid + ",inetAddress: " + addr + "]";
}

// ------------------------------------------------------------------------- task

int PulsecastTask::liveThreads() { return gLiveThreads.load(); }
int PulsecastTask::liveSenders() { return gLiveSenders.load(); }

std::shared_ptr<PulsecastTask> PulsecastTask::create(const std::string& apSsid, const std::string& apBssid,
                                                     const std::string& apPwd, bool isSsidHidden,
                                                     std::optional<int> timeoutMillisecond) {
    provisioningConsole("Welcome Pulsecast %s", kVersion);
    if (apSsid.empty()) {
        provisioningConsole("PulsecastTask initWithApSsid() apSsid shouldn't be null or empty");
        return nullptr;
    }
    std::shared_ptr<PulsecastTask> t(new PulsecastTask());
    provisioningConsole("PulsecastTask init");
    t->apSsid_ = apSsid;
    t->apPwd_ = apPwd;
    t->apBssid_ = apBssid;
    t->isSsidHidden_ = isSsidHidden;
    t->net_ = provisioningNetwork();
    t->parameter_.wifiInterface = t->net_->wifiInterface();

    auto v4 = t->net_->interfaceIPv4(t->parameter_.wifiInterface);
    std::optional<std::string> ip4 = v4 ? std::optional<std::string>(v4->addressText()) : std::nullopt;
    // This choice must come before the server is made, because the listening port, the target and
    // the reply length follow from it. Without an IPv4 address, or with one that isIPv4PrivateAddr
    // turns down, the run goes over IPv6.
    t->parameter_.setIsIPv4Supported(ip4 && ESP_NetUtil::isIPv4PrivateAddr(*ip4));

    t->client_ = ESPUDPSocketClient::create(t->net_);
    t->server_ = ESPUDPSocketServer::create(t->net_, t->parameter_.getPortListening(),
                                            t->parameter_.getWaitUdpTotalMillisecond());
    // For IPv6 the requested port is 0 by default, so the port the server reports is recorded
    // here; the address data below is then built from that port.
    if (t->server_) {
        t->parameter_.setPortListening6(t->server_->port());
        provisioningConsole("PulsecastTask app server port is %d", t->server_->port());
    }
    if (t->parameter_.getIsIPv4Supported())
        t->localInetAddrData_ = ESP_NetUtil::getLocalInetAddress4ByAddr(*ip4);
    else
        t->localInetAddrData_ = ESP_NetUtil::getLocalInetAddress6ByPort(
            static_cast<std::uint16_t>(t->server_ ? t->server_->port() : 0));
    provisioningConsole("PulsecastTask executeForResult() localInetAddr: %s",
                        ESP_NetUtil::descriptionInetAddr4ByData(t->localInetAddrData_).value_or("").c_str());
    if (timeoutMillisecond) t->parameter_.setWaitUdpTotalMillisecond(*timeoutMillisecond);
    return t;
}

PulsecastTask::~PulsecastTask() { provisioningWipe(apPwd_); }

void PulsecastTask::setPulsecastDelegate(std::shared_ptr<PulsecastDelegate> d) {
    std::lock_guard<std::mutex> lk(resultMu_);
    delegate_ = std::move(d);
}

void PulsecastTask::notify() { isWakeUp_.store(true); }

// Ends the run once, whoever asks first: listener, sender or interrupt(). The flag is set before
// the sockets are told, so a loop that comes back from a socket call already finds it set;
// notify() then cuts short the final wait.
void PulsecastTask::internalInterrupt() {
    if (isInterrupt_.exchange(true)) return;
    if (client_) client_->interrupt();
    if (server_) server_->interrupt();
    notify();
}

void PulsecastTask::interrupt() {
    provisioningConsole("PulsecastTask interrupt()");
    isCancelled_.store(true);
    internalInterrupt();
}

void PulsecastTask::sleepFor(int ms) {
    provisioningConsole("PulsecastTask __sleep() start");
    // isWakeUp_ is never reset, so a wake-up that came earlier skips the wait. It is remembered
    // here so that the log says YES only for one that came during the wait.
    const bool wokenBefore = isWakeUp_.load();
    const clock::MonoTime deadline = net_->now() + std::chrono::milliseconds(ms);
    while (!isWakeUp_.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net_->now()).count();
        if (left <= 0) break;
        net_->pause(std::chrono::milliseconds(std::min<long long>(left, kWakeCheckMs)));
    }
    const bool woken = isWakeUp_.load() && !wokenBefore;
    provisioningConsole("PulsecastTask __sleep() end, receive signal is %s", woken ? "YES" : "NO");
}

// Counts replies per bssid and adds a module once it reaches the threshold. With the threshold of
// 1 the first reply adds it; a repeat raises the count but is dropped by the search below, so a
// module that replies many times fills one place towards the expected count.
void PulsecastTask::putPulsecastResult(bool isSuc, const std::string& bssid, const Bytes& inetAddr) {
    std::lock_guard<std::mutex> lk(resultMu_);
    int count = ++bssidTaskSucCountDict_[bssid];
    provisioningConsole("PulsecastTask __putPulsecastResult(): count = %d", count);
    if (count < parameter_.getThresholdSucBroadcastCount()) {
        provisioningConsole("PulsecastTask __putPulsecastResult(): count = %d, isn't enough", count);
        return;
    }
    for (const auto& r : results_)
        if (r.bssid == bssid) return;
    provisioningConsole("PulsecastTask __putPulsecastResult(): put one more result");
    PulsecastResult r{isSuc, bssid, inetAddr, false};
    results_.push_back(r);
    // Called with resultMu_ held, and std::mutex isn't recursive: a delegate must not call
    // setPulsecastDelegate from inside this callback.
    if (delegate_) delegate_->onPulsecastResultAddedWithResult(r);
}

std::vector<PulsecastResult> PulsecastTask::getPulsecastResultList() {
    std::lock_guard<std::mutex> lk(resultMu_);
    // A run without results still yields one entry, so executeForResult gets a record that says it
    // failed and whether it was cancelled, not an empty list.
    if (results_.empty()) results_.push_back(PulsecastResult{false, "", {}, isCancelled_.load()});
    return results_;
}

void PulsecastTask::listenAsyn(int expectDataLen) {
    provisioningConsole("PulsecastTask beginBackgroundTask() entrance");
    provisioningConsole("PulsecastTask __listenAsyn() start an asyn listen task");
    const clock::MonoTime start = net_->now();
    // The first byte of a reply must equal this sum of lengths. An SSID of 8 bytes and a key of 10
    // give 8 + 10 + 9 = 27; the modulo keeps the sum within one byte.
    const int expectOneByte = static_cast<int>((apSsid_.size() + apPwd_.size() + 9) % 256);
    provisioningConsole("PulsecastTask __listenAsyn() expectOneByte: %d", expectOneByte);
    const bool ipv4 = parameter_.getIsIPv4Supported();
    auto resultCount = [&] {
        std::lock_guard<std::mutex> lk(resultMu_);
        return static_cast<int>(results_.size());
    };
    while (resultCount() < parameter_.getExpectTaskResultCount() && !isInterrupt_.load()) {
        std::optional<Bytes> data;
        if (server_) data = ipv4 ? server_->receiveSpecLenBytes4(expectDataLen) : server_->receiveSpecLenBytes6(expectDataLen);
        // Nothing received never counts as a reply, whatever byte the module would send.
        if (!data || (*data)[0] != expectOneByte) {
            if (!isInterrupt_.load()) provisioningConsole("PulsecastTask __listenAsyn() receive rubbish message, just ignore");
            continue;
        }
        provisioningConsole("PulsecastTask __listenAsyn() receive correct broadcast");
        // The time left counts from the listener's start, not from this reply, so replies can't
        // stretch the run: 12000 ms into a total of 60000 leaves 48000.
        long long remaining = parameter_.getWaitUdpTotalMillisecond() - msSince(*net_, start);
        if (remaining < 0) {
            provisioningConsole("PulsecastTask __listenAsyn() pulsecast timeout");
            break;
        }
        provisioningConsole("PulsecastTask __listenAsyn() socketServer's new timeout is %d milliseconds",
                            static_cast<int>(remaining));
        server_->setSocketTimeout(static_cast<int>(remaining));
        const std::size_t macLen = static_cast<std::size_t>(parameter_.getPulsecastResultMacLen());
        const std::size_t ipLen = static_cast<std::size_t>(parameter_.getPulsecastResultIpLen());
        // Byte 0 was the check byte, 1 to 6 are the MAC, and the address follows: 7 to 10 for
        // IPv4, 7 to 22 for IPv6, which gives total lengths of 11 and 23.
        std::string mac = ESP_ByteUtil::parseBssid(data->data(), 1, macLen);
        Bytes ip(data->begin() + 1 + static_cast<std::ptrdiff_t>(macLen),
                 data->begin() + 1 + static_cast<std::ptrdiff_t>(macLen + ipLen));
        putPulsecastResult(true, mac, ip);
    }
    // Stored before the interrupt, because execute returns isSuc_ as soon as the interrupt ends
    // its loop; the other order could report a run with enough results as unsuccessful.
    isSuc_.store(resultCount() >= parameter_.getExpectTaskResultCount());
    internalInterrupt();
    provisioningConsole("PulsecastTask __listenAsyn() finish");
    provisioningConsole("PulsecastTask endBackgroundTask() entrance");
}

// Alternates guide and data phases by the time since the last guide phase began: 2000 ms of guide
// bodies, then about 4000 ms of data. At the default 45000 ms of sending, guide phases begin near
// 0, 6, 12 and so on up to 42 seconds. The return value is the listener's isSuc_, not a sign that
// sending worked.
bool PulsecastTask::execute(const std::vector<Bytes>& gc, const std::vector<Bytes>& dc) {
    const clock::MonoTime start = net_->now();
    clock::MonoTime current = start;
    std::optional<clock::MonoTime> lastGuide;
    const long long sendMs = parameter_.getWaitUdpSendingMillisecond();
    std::size_t index = 0;
    while (!isInterrupt_.load()) {
        if (!lastGuide ||
            std::chrono::duration_cast<std::chrono::milliseconds>(current - *lastGuide).count() >=
                parameter_.getTimeoutTotalCodeMillisecond()) {
            provisioningConsole("PulsecastTask __execute() send gc code ");
            lastGuide = current;
            while (!isInterrupt_.load() && msSince(*net_, current) < parameter_.getTimeoutGuideCodeMillisecond()) {
                if (client_)
                    client_->sendDataWithBytesArray2(gc, parameter_.getTargetHostname(), parameter_.getTargetPort(),
                                                     parameter_.getIntervalGuideCodeMillisecond());
                else
                    net_->pause(std::chrono::milliseconds(parameter_.getIntervalGuideCodeMillisecond() * 4));
                if (msSince(*net_, start) > sendMs) break;
            }
        } else {
            // Without a client the pause stands in for three bodies at 10 ms each, so the timeline
            // holds and the loop doesn't spin.
            if (client_)
                client_->sendDataWithBytesArray2(dc, index, 3, parameter_.getTargetHostname(),
                                                 parameter_.getTargetPort(), parameter_.getIntervalDataCodeMillisecond());
            else
                net_->pause(std::chrono::milliseconds(parameter_.getIntervalDataCodeMillisecond() * 3));
            // Steps by whole data codes of three bodies. The position survives guide phases, so a
            // datum longer than one data phase is continued, not restarted.
            index += 3;
            if (index >= dc.size()) index = 0;
        }
        current = net_->now();
        if (msSince(*net_, start) > sendMs) break;
    }
    return isSuc_.load();
}

std::vector<PulsecastResult> PulsecastTask::executeForResults(int n) {
    LiveSender live;
    parameter_.setExpectTaskResultCount(n < 1 ? INT_MAX : n);
    // A second call gets an empty list, unlike a failed run, which returns one entry;
    // executeForResult turns the empty list into nullopt.
    if (isExecutedAlready_.exchange(true)) {
        provisioningConsole("PulsecastTask __checkTaskValid() fail, the task could be executed only once");
        return {};
    }
    std::vector<Bytes> gc, dc;
    try {
        PulsecastGenerator gen(apSsid_, apBssid_, apPwd_, localInetAddrData_, isSsidHidden_);
        gc = gen.getGCBytes2();
        dc = gen.getDCBytes2();
    } catch (const ProvisioningInputError&) {
        // An SSID or password the datum cannot carry: nothing is sent.
        provisioningConsole("PulsecastTask: SSID or password too long, nothing sent");
        internalInterrupt();
        return getPulsecastResultList();
    }
    const int expectLen = parameter_.getPulsecastResultTotalLen();
    auto self = shared_from_this();
    // Counted before it is queued, so liveThreads() has no gap between queuing and start. The
    // captured self keeps the task alive, as this method doesn't wait for the listener to finish.
    gLiveThreads.fetch_add(1);
    dispatch::globalQueue()->async([self, expectLen] {
        self->listenAsyn(expectLen);
        gLiveThreads.fetch_sub(1);
    });
    for (int i = 0; i < parameter_.getTotalRepeatTime(); ++i) {
        if (execute(gc, dc)) return getPulsecastResultList();
    }
    // Sending time ran out with results still expected: the listener gets up to 15000 ms more, and
    // internalInterrupt then ends it without marking the run cancelled.
    if (!isInterrupt_.load()) {
        sleepFor(parameter_.getWaitUdpReceivingMillisecond());
        internalInterrupt();
    }
    return getPulsecastResultList();
}

std::optional<PulsecastResult> PulsecastTask::executeForResult() {
    auto list = executeForResults(1);
    if (list.empty()) return std::nullopt;
    return list.front();
}

}  // namespace tev
