#pragma once
// Who pays for the daemon's lines (TevLogLimit.h). The loop's handlers name the payer of what
// they serve in a tev::log::ChargeTo scope: a datagram (the device whose session has its
// address, when it is a well-formed record or module log naming that device, else the pool),
// a session's device, a client, the user's device a broker
// packet is for (else the pool). Daemon thread only, except where said.
#include "tool/TevLogSite.h"

// The session of the device `mac` at `ip` opened (lines of that address or MAC outside any
// scope are the device's) or closed (a null `mac`: only the address is no longer its).
void TevLogSetSessionAddress(const char* ip, const char* mac, bool open);
// A client's socket opened or closed (lines of the socket outside any scope are the client's).
void TevLogSetClientSocket(int fd, bool open);
// A request was sent to the device `mac` for the client whose scope this is: the device's next
// `count` business frames answer it (the answer and the report it brings), and are the
// client's lines. Nothing outside a client's scope.
void TevLogOweAnswers(const char* mac, int count);
// The lines of a frame the device `mac` sent, while it lives: a business frame is a client's
// when the device owes that client an answer (one answer taken), everything else the
// device's. Requests sent meanwhile grant nothing, so answers never pay for more answers.
class TevLogChargeFrame {
public:
    TevLogChargeFrame(const char* mac, bool business);
    ~TevLogChargeFrame();
    TevLogChargeFrame(const TevLogChargeFrame&) = delete;
    TevLogChargeFrame& operator=(const TevLogChargeFrame&) = delete;

private:
    tev::log::ChargeTo charge_;
    bool saved_;
};
// The device's session ended: what it owed goes with it.
void TevLogForgetAnswers(const char* mac);
