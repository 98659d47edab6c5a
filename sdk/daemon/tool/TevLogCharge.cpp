#include "tool/TevLogCharge.h"

#include <string>
#include <unordered_map>

#include "tool/TevLogCore.h"
#include "tool/TevSDKLog.h"

namespace {

// Answers a device owes its clients, by MAC: one entry per device written to for a client,
// gone once paid. The count is capped, so a client writing faster than any device answers
// cannot grant a device's later floods to itself for long.
constexpr int kMaxOwed = 8192;

struct Owed {
    tev::log::Payer client;
    int count = 0;
};

std::unordered_map<std::string, Owed>& owed() {
    static auto* m = new std::unordered_map<std::string, Owed>();
    return *m;
}

thread_local bool tInFrame = false;

tev::log::Payer payerOfFrame(const char* mac, bool business) {
    if (mac == nullptr) return tev::log::poolPayer();
    auto it = business ? owed().find(mac) : owed().end();
    if (it == owed().end()) return tev::log::devicePayer(mac);
    const tev::log::Payer p = it->second.client;
    if (--it->second.count <= 0) owed().erase(it);
    return p;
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

void TevLogOweAnswers(const char* mac, int count) {
    const tev::log::Payer p = tev::log::currentPayer();
    if (mac == nullptr || p.kind != tev::log::Payer::kClient || count < 1 || tInFrame) return;
    Owed& o = owed()[mac];
    if (!(o.client == p)) o.count = 0;  // the latest client's: a device answers in order
    o.client = p;
    o.count = o.count + count > kMaxOwed ? kMaxOwed : o.count + count;
}

TevLogChargeFrame::TevLogChargeFrame(const char* mac, bool business)
    : charge_(payerOfFrame(mac, business)), saved_(tInFrame) {
    tInFrame = true;
}

TevLogChargeFrame::~TevLogChargeFrame() { tInFrame = saved_; }

void TevLogForgetAnswers(const char* mac) {
    if (mac != nullptr) owed().erase(mac);
}
