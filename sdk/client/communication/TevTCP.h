#pragma once
// The client end of the command channel: starts the daemon thread, connects to
// 127.0.0.1:20017, handshakes, writes requests as frames, reads replies and pushes on a
// receive thread, matches replies to pending requests and reconnects by itself.
//
// Threads: sends run on one serial queue (frames leave in the order they were sent); every
// received message, local error reply and time-out is handled on one serial lane
// (channelQueue), so outcomes reach the delegate in arrival order. Both queues run a block
// on the submitting thread when they are idle (the receive thread handles what it read).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TevValue.h"
#include "communication/TevFrame.h"
#include "communication/TevTCPQueue.h"
#include "dispatch/dispatch.h"

class TevTCPDelegate {
public:
    virtual ~TevTCPDelegate() = default;
    // A reply, or an error reply made locally (8001, 8002, 8304, 8308); `sn` is the
    // caller's own serial number.
    virtual void onTCPCallback(const tev::Value& message, long command, std::uint64_t sn,
                               const tev::Value& customInfo) = 0;
    // A push of the daemon.
    virtual void onTCPEvent(const tev::Value& message, long command) = 0;
};

class TevTCP : public TevTCPQueueDelegate, public std::enable_shared_from_this<TevTCP> {
public:
    static constexpr const char* kClientVersion = "02.16080518";
    static constexpr int kChannelPort = 20017;

    // Starts the channel when none exists (blocks for the daemon start and the connect).
    // The completion runs once with the first handshake's outcome.
    static void initWithNetStatus(long netStatus, const std::string& appId, std::function<void(bool)> completion);
    static std::shared_ptr<TevTCP> sharedInstance();
    static void setDelegate(std::weak_ptr<TevTCPDelegate> delegate);
    static void send(const tev::Value& request);
    // `timeout` in seconds replaces the default when it is 1 or more.
    static void send(const tev::Value& request, std::optional<double> timeout, const tev::Value& customInfo);
    static void sendWithAppID(const std::string& appId);
    static bool isInited();
    static bool isDaemonStarted();
    static std::optional<std::string> getDaemonVersion();
    static void processErrorHandler(long cmd, std::uint64_t sn, long errorCode);
    // Destroys the channel; each request still pending gets 8304.
    static void unInit();
    // The application is terminating: the channel goes and the daemon is told to stop.
    static void willTerminate();

    // The daemon's option words for a network status and cache folder.
    static std::vector<std::string> daemonOptions(long netStatus, const std::string& cachePath);
    static tev::dispatch::QueueRef channelQueue();
    // Messages read from the socket and not yet taken by the lane (a device's reports that
    // replaced one another count once).
    static std::size_t waitingMessages();

    ~TevTCP() override;
    void queueItemDidTimeout(const tev::Value& item) override;

    // Internal, public for the construction helper.
    explicit TevTCP(long netStatus);

private:
    void start(std::function<void(bool)> completion);
    bool startDaemon();
    bool connectToDaemon();
    bool reconnectToDaemon();
    bool waitForListener();
    void onRecvThread();
    void resumeErrorConnection();
    void startRecvThread();
    void cleanup();
    void closeSocket();
    bool writeFrame(int fd, const std::string& frame);
    void doSend(const tev::Value& request, std::optional<double> timeout, const tev::Value& customInfo);
    void handshakeReply(long errorCode, const tev::Value& message);

    static void handleMessage(tev::Value msg, const std::string* data);
    static void drainInbox();
    // Puts a frame read from the socket in line for the lane (receive thread).
    static void enqueueFrame(std::string data);
    static void parseTimeout(const tev::Value& item);
    static void onCallbackError(long reply, std::uint64_t userSN, double ts, long errorCode,
                                const std::optional<tev::Value>& userInfo);
    static void onCallbacks(long reply, std::uint64_t userSN, double ts, tev::Value message, long error,
                            const tev::Value& customInfo);

    long netStatus_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> isInitialized_{false};
    std::atomic<bool> recvRunning_{false};
    std::thread recvThread_;
    std::mutex writeMu_;
    mutable std::mutex mu_;
    std::string daemonVersionCache_;
    std::function<void(bool)> initBlock_;
    tev::dispatch::Semaphore wake_{0};
    TevFrameReader reader_;
};

// Points on a message's way through the channel, for the benchmarks' time per hop: a frame
// written, bytes read by the receive thread, a message's handling begun on the lane and
// ended (its delegate call returned). `cmd` is 0 where it is not known yet.
enum class TevChannelMark { FrameWritten, BytesRead, HandlingBegun, HandlingEnded };
using TevChannelMarkObserver = void (*)(TevChannelMark mark, long cmd);
void tevSetChannelMarkObserver(TevChannelMarkObserver observer);

// One channel connection to 127.0.0.1:20017 (non-blocking, no delay); -1 when it fails.
int tcpConnect();
