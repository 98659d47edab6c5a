#pragma once
// Small helpers every facade request shares: argument tests, masked trace texts and the
// hand-over to the channel.
#include <optional>
#include <string>

#include "TevValue.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"

namespace tev::sdkreq {

// Absent or of length 0.
inline bool empty(const TevText& v) { return !v || v->empty(); }
// The text for a trace line ("(null)" when absent).
inline const char* show(const TevText& v) { return v ? v->c_str() : "(null)"; }
// Secrets never reach a log line in clear.
inline const char* masked(const TevText&) { return "******"; }
// Handshake done and connection open.
inline bool channelReady() { return tevWifiSDKEnvironment().isInited(); }

inline void send(const tev::Value& request) { tevWifiSDKEnvironment().send(request); }
inline void send(const tev::Value& request, std::optional<double> timeout, const tev::Value& customInfo) {
    tevWifiSDKEnvironment().sendWithTimeout(request, timeout, customInfo);
}
// {"ts": now in seconds}, read back by the result to measure the elapsed time.
tev::Value timeStampInfo();

}  // namespace tev::sdkreq
