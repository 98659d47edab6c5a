#pragma once
// Who pays for the daemon's lines (TevLogLimit.h). The loop's handlers name the payer of what
// they serve in a tev::log::ChargeTo scope: a datagram (the device whose session has its
// address, when it is a well-formed record or module log naming that device, else the pool),
// a session's device, a client, the user's device a broker
// packet is for (else the pool). Daemon thread only, except where said.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/TevLogSite.h"
#include "tool/localPacket.h"

// The session of the device `mac` at `ip` opened (lines of that address or MAC outside any
// scope are the device's) or closed (a null `mac`: only the address is no longer its).
void TevLogSetSessionAddress(const char* ip, const char* mac, bool open);
// A client's socket opened or closed (lines of the socket outside any scope are the client's).
void TevLogSetClientSocket(int fd, bool open);
// A request carrying the serial number `sn` was sent to the device `mac` for the client whose
// scope this is: the device's answer (0x0094) carrying that number is the client's, whatever
// the device sends before it. Nothing outside a client's scope.
void TevLogOweAnswer(const char* mac, std::uint32_t sn);
// A request without serial number was sent to the device `mac` for the client whose scope
// this is: the first report (0x0091) the device sends after it answers it, and is the
// client's (with an empty acknowledgement before it). `pending`: bytes of the device's
// session that had arrived, unhandled, when the request went out; the frames in them were
// sent before the request, so none of them answers it (0 where that is not known).
void TevLogOweReport(const char* mac, std::uint64_t pending);
// The same for a write whose effect is known: `mask` and `value` over the first bytes of a
// status record (TevWifiSDKWriteEffect). A module may still hold reports it sent before the
// write (in its own send buffer, which no count on this side sees): the write's answer is the
// first status report that shows the effect, not merely the first after it.
void TevLogOweReport(const char* mac, std::uint64_t pending, std::vector<unsigned char> mask,
                     std::vector<unsigned char> value);
// The lines of a frame the device `mac` sent (`packet`: the parsed frame, null when it is not
// whole; `frameLen`: its bytes on the session, 0 when it came otherwise), while it lives: a
// frame is a client's when it answers that client's request (by serial number, or as the
// report that follows the request), everything else the device's. Requests sent meanwhile
// owe nothing, so answers never pay for more answers.
class TevLogChargeFrame {
public:
    TevLogChargeFrame(const char* mac, const lanPacketView_t* packet, std::size_t frameLen);
    ~TevLogChargeFrame();
    TevLogChargeFrame(const TevLogChargeFrame&) = delete;
    TevLogChargeFrame& operator=(const TevLogChargeFrame&) = delete;

private:
    tev::log::ChargeTo charge_;
    bool saved_;
};
// The device's session ended: what it owed goes with it.
void TevLogForgetAnswers(const char* mac);
