#include "tool/TevLogCharge.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "clock/clock.h"
#include "tool/TevLogCore.h"
#include "tool/TevSDKLog.h"

namespace {

// Answers a device owes its clients, by MAC: one entry per device written to for a client,
// gone once paid. Each list is capped (the oldest go first), so a client writing faster than
// any device answers cannot hold a device's later floods for itself.
constexpr std::size_t kMaxOwed = 8192;

struct OwedAnswer {
    std::uint32_t sn;
    tev::log::Payer client;
};
struct OwedReport {
    tev::log::Payer client;
    std::uint64_t pending;  // bytes of the session still to come before the request's answer
    std::vector<unsigned char> mask, value;  // the write's effect on a status record, if known
    std::uint32_t passed = 0;  // reports since the write that did not show its effect
    std::int64_t sinceMs = 0;  // when the write went out (monotonic)
};
// A write whose effect no report shows (it was refused, or a later write changed the same
// points) is given up once both so many reports passed and so long: a module that queues
// reports at thousands a second sends more than the count before the answer, and that
// answer is still its client's line.
constexpr std::uint32_t kMaxReportsWithoutEffect = 4096;
constexpr std::int64_t kMaxWaitWithoutEffectMs = 30000;

// The status report shows the write's effect.
bool showsEffect(const OwedReport& r, const lanPacketView_t* packet) {
    if (packet->payloadLen < 1 + r.mask.size()) return false;
    const unsigned char action = packet->payload[0];
    if (action != 0x03 && action != 0x04) return false;
    const unsigned char* record = packet->payload + 1;
    for (std::size_t i = 0; i < r.mask.size(); ++i) {
        if ((record[i] & r.mask[i]) != r.value[i]) return false;
    }
    return true;
}
struct Owed {
    std::deque<OwedAnswer> answers;
    std::deque<OwedReport> reports;
};

std::unordered_map<std::string, Owed>& owed() {
    static auto* m = new std::unordered_map<std::string, Owed>();
    return *m;
}

thread_local bool tInFrame = false;

std::uint32_t readU32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The client a frame answers, if any (the entry it pays off is gone then).
bool answeredClient(Owed& o, const lanPacketView_t* packet, std::size_t frameLen, tev::log::Payer* client) {
    // A frame that began within the bytes waiting when the first request went out was sent
    // before it: it cannot answer it, it only moves the requests' places on.
    const bool before = !o.reports.empty() && o.reports.front().pending > 0;
    for (OwedReport& r : o.reports) r.pending = r.pending > frameLen ? r.pending - frameLen : 0;
    if (packet == nullptr) return false;
    const std::uint16_t cmd = packet->head.cmd;
    if (cmd == LanCmdTransBusinessRespWithSN && packet->payloadLen >= 4) {
        const std::uint32_t sn = readU32(packet->payload);
        auto it = std::find_if(o.answers.begin(), o.answers.end(), [sn](const OwedAnswer& a) { return a.sn == sn; });
        if (it == o.answers.end()) return false;
        *client = it->client;
        o.answers.erase(it);
        return true;
    }
    if (cmd != LanCmdTransBusinessResp || o.reports.empty()) return false;
    // The first request's report is the first one sent after it.
    if (before) return false;
    if (packet->payloadLen == 0 || o.reports.front().mask.empty()) {
        *client = o.reports.front().client;
        if (packet->payloadLen > 0) o.reports.pop_front();  // an empty one only acknowledges
        return true;
    }
    // A write of known effect: answered by the first report showing it (and so are the
    // writes before it; a later write waits for its own).
    for (auto it = o.reports.begin(); it != o.reports.end(); ++it) {
        if (it->pending > 0) break;
        if (it->mask.empty() || !showsEffect(*it, packet)) continue;
        *client = it->client;
        o.reports.erase(o.reports.begin(), it + 1);
        return true;
    }
    OwedReport& front = o.reports.front();
    if (++front.passed >= kMaxReportsWithoutEffect && tev::clock::monoMillis() - front.sinceMs >= kMaxWaitWithoutEffectMs) {
        o.reports.pop_front();
    }
    return false;
}

// The device's own frame: a status report it sent by itself is state the next one replaces,
// whose lines the whole log does without first.
tev::log::Payer ownPayerOfFrame(const char* mac, const lanPacketView_t* packet) {
    const tev::log::Payer device = tev::log::devicePayer(mac);
    const bool report = packet != nullptr && packet->head.cmd == LanCmdTransBusinessResp && packet->payloadLen >= 1 &&
                        packet->payload[0] == P0ActionStatusReport;
    return report ? tev::log::reportOf(device) : device;
}

tev::log::Payer payerOfFrame(const char* mac, const lanPacketView_t* packet, std::size_t frameLen) {
    if (mac == nullptr) return tev::log::poolPayer();
    auto it = owed().find(mac);
    if (it == owed().end()) return ownPayerOfFrame(mac, packet);
    tev::log::Payer client;
    const bool answers = answeredClient(it->second, packet, frameLen, &client);
    if (it->second.answers.empty() && it->second.reports.empty()) owed().erase(it);
    return answers ? client : ownPayerOfFrame(mac, packet);
}

// The client whose scope this is, outside a frame's handling.
bool owingClient(const char* mac, tev::log::Payer* client) {
    *client = tev::log::currentPayer();
    return mac != nullptr && client->kind == tev::log::Payer::kClient && !tInFrame;
}

}  // namespace

void TevLogSetSessionAddress(const char* ip, const char* mac, bool open) {
    if (ip == nullptr || ip[0] == '\0') return;
    if (open && mac != nullptr) {
        TevSDKLogCore().setPeer(tev::log::peerKey(ip), tev::log::devicePayer(mac));
        TevSDKLogCore().setPeer(tev::log::peerKey(mac), tev::log::devicePayer(mac));
        return;
    }
    TevSDKLogCore().clearPeer(tev::log::peerKey(ip));
    if (mac != nullptr) TevSDKLogCore().clearPeer(tev::log::peerKey(mac));
}

void TevLogSetClientSocket(int fd, bool open) {
    if (fd < 1) return;
    if (open) {
        TevSDKLogCore().setPeer(tev::log::peerKey(fd), tev::log::clientPayer(fd));
    } else {
        TevSDKLogCore().clearPeer(tev::log::peerKey(fd));
    }
}

void TevLogOweAnswer(const char* mac, std::uint32_t sn) {
    tev::log::Payer client;
    if (!owingClient(mac, &client)) return;
    std::deque<OwedAnswer>& answers = owed()[mac].answers;
    if (answers.size() >= kMaxOwed) answers.pop_front();
    answers.push_back({sn, client});
}

void TevLogOweReport(const char* mac, std::uint64_t pending) { TevLogOweReport(mac, pending, {}, {}); }

void TevLogOweReport(const char* mac, std::uint64_t pending, std::vector<unsigned char> mask,
                     std::vector<unsigned char> value) {
    tev::log::Payer client;
    if (!owingClient(mac, &client)) return;
    std::deque<OwedReport>& reports = owed()[mac].reports;
    if (reports.size() >= kMaxOwed) reports.pop_front();
    OwedReport r{client, pending, std::move(mask), std::move(value), 0, tev::clock::monoMillis()};
    if (r.mask.size() != r.value.size()) r.mask.clear();
    reports.push_back(std::move(r));
}

TevLogChargeFrame::TevLogChargeFrame(const char* mac, const lanPacketView_t* packet, std::size_t frameLen)
    : charge_(payerOfFrame(mac, packet, frameLen)), saved_(tInFrame) {
    tInFrame = true;
}

TevLogChargeFrame::~TevLogChargeFrame() { tInFrame = saved_; }

void TevLogForgetAnswers(const char* mac) {
    if (mac != nullptr) owed().erase(mac);
}
