// Access-point provisioning and the module's access-point list: the phone has joined the
// module's own access point; the module listens for the home network on UDP 12414 and
// answers list requests on TCP 10.10.100.254:12416.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/snRoute.h"
#include "provisioning/provisioningWorkers.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/TevWorkerStop.h"

namespace {

// Command in the module's LAN answer packet; receiveAck compares the header's cmd with it.
constexpr uint16_t kSoftAPConfigAck = 0x0002;
// Command numbers of the client channel, separate from the LAN packet commands. The request number
// is stored with the serial-number route, and the reply goes out under the next number.
constexpr int CmdGetAPListReq = 1013;
constexpr int CmdGetAPListAck = 1014;

threadShareBuf_t* checkedJob(threadShareBuf_t* buf) {
    // inBuf is checked too, because the caller casts and reads it straight away; a null one ends
    // the job before anything is allocated.
    if (buf == nullptr || buf->inBuf == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, threadShareBuf %p", static_cast<void*>(buf));
        return nullptr;
    }
    return buf;
}


// Takes one datagram if one is waiting; true when it is the module's acknowledgement.
bool receiveAck(int fd) {
    unsigned char buf[4097];
    struct sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        TEV_LOG_ERROR("config device recvfrom from device UDP fd %d failed errno %d: %s", fd, errno, strerror(errno));
        return false;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    // A datagram too short for a whole header gives -1, which matches no command. In 00 00 00 03
    // 03 00 00 02 the len field takes one byte, so the command is read from bytes 6 and 7 and
    // gives 2, the acknowledgement.
    int cmd = TevWifiSDKLanPacketCmd(buf, static_cast<std::size_t>(n));
    // Stays 0 when the len field is incomplete or malformed. It is only logged and has no part in
    // the result.
    uint32_t len = 0;
    TevWifiSDKLanPacketLen(buf, static_cast<std::size_t>(n), &len);
    // Big-endian version, read only when four bytes arrived, since the rest of buf is
    // uninitialised.
    uint32_t version = n >= 4 ? (static_cast<uint32_t>(buf[0]) << 24 | buf[1] << 16 | buf[2] << 8 | buf[3]) : 0;
    TEV_LOG_DATA(buf, static_cast<int>(n),
                 "config device recv %d bytes UDP data from fd:%d, IP:%s, port:%d success, head<version:%u, len:%u, "
                 "cmd:%d>",
                 static_cast<int>(n), fd, ip, ntohs(from.sin_port), version, len, cmd);
    return cmd == kSoftAPConfigAck;
}

}  // namespace

// Broadcasts the request, then waits for either of two signs of success. The return value tells
// only whether the job got going: -1 for bad input, no memory, no socket or a failed first send,
// and 0 otherwise, even after a timeout. The outcome itself is in out->errorCode.
int TevWifiSDKSetSoftAPConfig(threadShareBuf_t* threadShareBuf) {
    threadShareBuf_t* buf = checkedJob(threadShareBuf);
    if (buf == nullptr) return -1;
    auto* in = static_cast<configDeviceIn_t*>(buf->inBuf);
    auto* out = static_cast<configDeviceOut_t*>(std::calloc(1, sizeof(configDeviceOut_t)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc configDeviceOut_t failed errno %d: %s", errno, strerror(errno));
        return -1;
    }
    // Attached before the first network step, so that every later failure leaves its code where
    // the holder of the job can read it.
    buf->outBuf = out;
    out->daemonSN = in->daemonSN;
    out->errorCode = TEV_SDK_SUCCESS;

    const std::vector<unsigned char> packet = TevWifiSDKBuildSoftAPConfigReq(in->ssid, in->key);
    // Both the resend window and the whole timeout count from here, not from the first send.
    const std::time_t start = tev::clock::nowSeconds();
    int fd = TevWifiSDKCreateBroadcastUDP();
    if (fd < 0) {
        // Without a socket nothing reached the module: a failure, not an acknowledgement.
        out->errorCode = TEV_SDK_DEVICE_CONFIG_SEND_FAILED;
        TEV_LOG_ERROR("configBroadcast failed");
        return -1;
    }
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSoftAPConfigPort);
    inet_pton(AF_INET, kSoftAPBroadcastIP, &to.sin_addr);
    auto sendOnce = [&]() {
        return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    // The first send has to succeed or the job fails at once. The resends in the loop ignore their
    // result, since a lost one costs only that attempt.
    ssize_t sent = sendOnce();
    if (sent < 1) {
        TEV_LOG_ERROR("sendto failed, expect %d, return %d, errno %d, %s", static_cast<int>(packet.size()),
                      static_cast<int>(sent), errno, strerror(errno));
        out->errorCode = TEV_SDK_DEVICE_CONFIG_SEND_FAILED;
        TEV_CLOSE(fd);
        TEV_LOG_ERROR("configBroadcast failed");
        return -1;
    }
    const std::time_t timeout = static_cast<std::time_t>(in->timeout);
    bool done = false;
    // Each round listens, checks the flag, sleeps 500 ms and, during the first 20 seconds, sends
    // again. With a timeout of 60 that is at most about 40 resends, followed by some 40 seconds of
    // listening only. Testing at the end gives even a timeout of 0 one round.
    do {
        if (TevWifiSDKIsFdReadable(fd) && receiveAck(fd)) {
            TEV_LOG_DEBUG("receive device config ACK OK");
            done = true;
            break;
        }
        // The flag is atomic and can be set from outside while this loop runs, so the job also
        // succeeds when no acknowledgement reaches this socket.
        if (in->isSuccess.load(std::memory_order_acquire) != 0) {
            TEV_LOG_DEBUG("device config ACK OK");
            done = true;
            break;
        }
        TevWifiSDKSleepMs(500);
        if (tev::clock::nowSeconds() - start < kSoftAPResendSeconds) sendOnce();
    } while (tev::clock::nowSeconds() - start < timeout && !tev::worker::givenUp());
    // A worker told to give up leaves the loop with done still false, so it reports the timeout
    // code as well.
    if (!done) {
        TEV_LOG_ERROR("SoftAP config device timeout");
        out->errorCode = TEV_SDK_DEVICE_CONFIG_TIMEOUT;
    }
    TEV_CLOSE(fd);
    return 0;
}

// ---------------------------------------------------------------- access-point list

namespace {

// Reads the whole reply: the header byte by byte, then exactly the bytes it declares.
// 0 with *got set, or the error code.
int readAPListReply(int fd, unsigned char* buf, std::size_t cap, std::size_t* got) {
    // have counts the bytes stored so far; size stays 0 until the header's len field is complete.
    std::size_t have = 0;
    long size = 0;
    const double deadline = tev::clock::monoSeconds() + kAPListTimeoutSeconds;
    for (;;) {
        // Single bytes until the size is known, so nothing beyond the packet is consumed. A
        // declared len is at least 3, so want is never 0 afterwards: after 00 00 00 03 0A the size
        // is 15, have is 5 and want becomes 10.
        std::size_t want = size > 0 ? static_cast<std::size_t>(size) - have : 1;
        ssize_t n = recv(fd, buf + have, want, 0);
        if (n <= 0) {
            // Saved first, because the logging below may change errno.
            int e = errno;
            TEV_LOG_ERROR("read from deviceFd %d failed, errno %d: %s", fd, n == 0 ? 0 : e, n == 0 ? "closed" : strerror(e));
            // With nothing received, a receive that ran out of time means the module is silent,
            // while a close or any other error means the connection failed. Once part of a reply
            // has come, a close counts as no response too.
            if (have == 0 && n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return TEV_SDK_DEVICE_NO_RESPONSE;
            if (have == 0) return TEV_SDK_CONNECTION_ERROR;
            // Part of a reply: unusable.
            return (n < 0 && e != EAGAIN && e != EWOULDBLOCK) ? TEV_SDK_CONNECTION_ERROR : TEV_SDK_DEVICE_NO_RESPONSE;
        }
        have += static_cast<std::size_t>(n);
        if (size == 0) {
            size = TevWifiSDKLanPacketSize(buf, have);
            // Refused before the body is read, so have can never pass cap. A size of 0 passes here
            // and only means that more header bytes are needed.
            if (size < 0 || static_cast<std::size_t>(size) > cap) {
                TEV_LOG_ERROR("get AP list response from deviceFd %d has a bad length %ld", fd, size);
                return TEV_SDK_DEVICE_NO_RESPONSE;
            }
        }
        if (size > 0 && have == static_cast<std::size_t>(size)) break;
        // Checked after each receive that leaves the packet unfinished, so a module sending a few
        // bytes at a time cannot hold the worker without end.
        if (tev::clock::monoSeconds() > deadline) {
            TEV_LOG_ERROR("get AP list response from deviceFd %d not complete in %ds", fd, kAPListTimeoutSeconds);
            return TEV_SDK_DEVICE_NO_RESPONSE;
        }
    }
    *got = have;
    return 0;
}

// The list moved into one block with the output record, so freeing outBuf frees every node
// (also when the daemon stopped and the worker frees its job itself).
threadGetAPListOut_t* packOutput(threadGetAPListOut_t* out, apListNode_t* head) {
    std::size_t count = 0;
    // Counted first, since the block is sized once. An empty list gives 0 and leaves just the
    // output record.
    for (apListNode_t* n = head; n != nullptr; n = n->next) ++count;
    auto* block = static_cast<threadGetAPListOut_t*>(
        std::realloc(out, sizeof(threadGetAPListOut_t) + count * sizeof(apListNode_t)));
    // A failed realloc leaves the old record valid, so it is kept to carry the error code and only
    // the nodes are freed.
    if (block == nullptr) {
        TevWifiSDKFreeAPList(head);
        out->head = nullptr;
        out->errorCode = TEV_SDK_MEMORY_MALLOC_FAILED;
        return out;
    }
    // The nodes lie directly behind the record.
    auto* nodes = reinterpret_cast<apListNode_t*>(block + 1);
    std::size_t i = 0;
    for (apListNode_t* n = head; n != nullptr; n = n->next, ++i) {
        nodes[i] = *n;
        // The copied next still points at an old node that is about to be freed, so it is set
        // again to the neighbour in the block. With three nodes, 0 leads to 1, 1 to 2, and 2 ends
        // the list. The order stays that of the input list.
        nodes[i].next = (i + 1 < count) ? &nodes[i + 1] : nullptr;
    }
    TevWifiSDKFreeAPList(head);
    block->head = count > 0 ? nodes : nullptr;
    return block;
}

}  // namespace

// Worker thread: connects, sends the request, reads and parses the reply, then hands the job back.
// Every path with a job ends in the hand-back, failures included, so the daemon thread can still
// answer the client.
void* threadProcessGetAPList(void* arg) {
    // Writing to a connection the module has closed would otherwise end the whole process; with
    // the signal ignored, send returns an error instead. The setting applies to the process, not
    // just this thread.
    signal(SIGPIPE, SIG_IGN);
    auto* buf = static_cast<threadShareBuf_t*>(arg);
    if (buf == nullptr) return nullptr;
    auto* out = static_cast<threadGetAPListOut_t*>(std::calloc(1, sizeof(threadGetAPListOut_t)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc threadGetAPListOut_t failed errno %d: %s", errno, strerror(errno));
        // outBuf is left unset here, and the result function reports a null outBuf as an
        // allocation failure.
        TevWifiSDKThreadHandBack(buf);
        return nullptr;
    }
    int fd = TevWifiSDKConnectByIPPort(kSoftAPModuleIP, kSoftAPModulePort, kAPListTimeoutSeconds, __FILE__, __LINE__,
                                       __func__);
    if (fd < 0) {
        // The connect failure is told apart by errno, so it is read before any other call can
        // overwrite it.
        int e = errno;
        out->errorCode = e == ETIMEDOUT ? TEV_SDK_CONNECTION_TIMEOUT
                         : e == ECONNREFUSED ? TEV_SDK_CONNECTION_REFUSED
                                             : TEV_SDK_CONNECTION_ERROR;
    } else {
        const std::vector<unsigned char> req = TevWifiSDKBuildGetAPListReq();
        ssize_t n = send(fd, req.data(), req.size(), 0);
        // A short send counts as a failure too; the remainder is not sent.
        if (n != static_cast<ssize_t>(req.size())) {
            TEV_LOG_ERROR("wirte to deviceFd %d failed, expect %d, return %d, errno %d: %s", fd,
                          static_cast<int>(req.size()), static_cast<int>(n), errno, strerror(errno));
            out->errorCode = TEV_SDK_CONNECTION_ERROR;
        } else {
            TEV_LOG_DATA(req.data(), static_cast<int>(req.size()), "send get AP list to deviceFd %d success", fd);
            unsigned char reply[kAPListMaxReply];
            std::size_t got = 0;
            out->errorCode = readAPListReply(fd, reply, sizeof(reply), &got);
            if (out->errorCode == 0) {
                TEV_LOG_DATA(reply, static_cast<int>(got), "recieve get AP list response from deviceFd %d success", fd);
                apListNode_t* head = nullptr;
                out->errorCode = TevWifiSDKParseAPListResp(reply, got, &head);
                if (out->errorCode == 0) {
                    // The block may have moved, so the old out pointer must not be used again.
                    // Packing can also fail and set errorCode, which is why the code is tested
                    // again below.
                    out = packOutput(out, head);
                } else {
                    // A parse that fails midway leaves the nodes made so far on head.
                    TevWifiSDKFreeAPList(head);
                }
            }
        }
        TEV_CLOSE(fd);
    }
    if (out->errorCode != 0) {
        TEV_LOG_ERROR("get AP list from device failed, errorCode %d", out->errorCode);
    } else {
        TEV_LOG_DEBUG("get AP list from device success");
    }
    // Has to come before the hand-back, since the result function reads the outcome from outBuf.
    buf->outBuf = out;
    TevWifiSDKThreadHandBack(buf);
    return nullptr;
}

// Starts the worker and returns without waiting. 0 means the reply comes later through
// TevWifiSDKProcessGetAPListThreadResult; any other value is an error code, with no worker
// started.
int TevWifiSDKProcessGetAPList(int clientFd, int clientSn) {
    if (clientFd < 1) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d", clientFd);
        return TEV_SDK_PARAM_INVALID;
    }
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetAPList, sizeof(threadGetAPListIn_t));
    if (buf == nullptr) {
        TEV_LOG_ERROR("malloc threadShareBuf_t failed errno %d: %s", errno, strerror(errno));
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    auto* in = static_cast<threadGetAPListIn_t*>(buf->inBuf);
    // The route has to exist before the worker starts, because its result finds the client by this
    // number alone. 0 is taken as a failed insert.
    in->daemonSN = TevWifiSDKInsertSNNode(clientFd, static_cast<uint32_t>(clientSn), CmdGetAPListReq);
    if (in->daemonSN == 0) {
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    if (TevWifiSDKCreateWorkerThread(threadProcessGetAPList, buf) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread threadProcessGetAPList failed errno %d: %s", errno, strerror(errno));
        // The route goes first, as its number is read from the buffer freed on the next line.
        TevWifiSDKDeleteSNNode(in->daemonSN);
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_THREAD_CREATE_FAILED;
    }
    TevWifiSDKInsertThreadNode(buf);
    return 0;
}

// Answers the client that asked, then drops the route. Without a route there is nobody to answer
// and only the elapsed time is logged. The job's buffers are not freed here.
void TevWifiSDKProcessGetAPListThreadResult(threadShareBuf_t* threadShareBuf) {
    if (threadShareBuf == nullptr || threadShareBuf->inBuf == nullptr) {
        TEV_LOG_ERROR("Invalid parameter");
        return;
    }
    auto* in = static_cast<threadGetAPListIn_t*>(threadShareBuf->inBuf);
    auto* out = static_cast<threadGetAPListOut_t*>(threadShareBuf->outBuf);
    snNode_t* route = TevWifiSDKGetSNRouteNodeByDaemonSN(in->daemonSN);
    if (route == nullptr) {
        TEV_LOG_ERROR("TevWifiSDKGetSNRouteNodeByDaemonSN failed");
    } else {
        // A code of 0 therefore implies that out is not null, which the list loop below relies on.
        int code = out ? out->errorCode : TEV_SDK_MEMORY_MALLOC_FAILED;
        cJSON* reply = cJSON_CreateObject();
        if (reply == nullptr) {
            TEV_LOG_ERROR("cJSON_CreateObject failed");
        } else {
            addCmdSnErrorCodeToJson(reply, CmdGetAPListAck, static_cast<int>(route->clientSn), code);
            if (code == 0) {
                cJSON* list = cJSON_CreateArray();
                for (apListNode_t* n = out->head; n != nullptr && list != nullptr; n = n->next) {
                    cJSON* item = cJSON_CreateObject();
                    // Running out of memory here sends the entries built so far, still with code
                    // 0.
                    if (item == nullptr) break;
                    cJSON_AddItemToObject(item, "rssi", cJSON_CreateNumber(n->rssi));
                    cJSON_AddItemToObject(item, "ssid", cJSON_CreateString(n->ssid));
                    cJSON_AddItemToArray(list, item);
                }
                // The reply takes ownership of the list, so the single cJSON_Delete below frees
                // everything.
                if (list != nullptr) cJSON_AddItemToObject(reply, "ssidlist", list);
            }
            // Looked up by connection generation and not by descriptor, since a closed
            // descriptor's number can be given to a new connection.
            clientNode_t* client = TevWifiSDKGetClientNodeByConnGen(route->clientConnGen);
            if (client == nullptr) {
                TEV_LOG_ERROR("client of fd %d has gone, AP list not sent", route->clientFd);
            } else {
                TevWifiSDKWriteToClient(client, reply);
            }
            cJSON_Delete(reply);
        }
        // Done whether or not the reply could be built or sent, so a finished request leaves no
        // route behind.
        TevWifiSDKDeleteSNNode(in->daemonSN);
    }
    struct timeval now;
    TevWifiSDKGetTimeOfDay(&now);
    TEV_LOG_DEBUG("get AP list of device elapsed %.6fs",
                  TevWifiSDKElapsedSeconds(threadShareBuf->startTime.tv_sec, threadShareBuf->startTime.tv_usec,
                                           now.tv_sec, now.tv_usec));
}
