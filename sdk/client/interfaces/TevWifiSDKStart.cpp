// Start-up of the SDK: the facade's creation, startWithAppID, version and log level.
#include <csignal>

#include "interfaces/TevWifiSDK.h"
#include "plugins/TevSDKClientLog.h"

void tevWifiSDKCreated(TevWifiSDK& sdk) {
    (void)sdk;
    // A peer that closes its socket must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string TevWifiSDK::getVersion() {
    std::string client = kClientVersion;
    return "2." + client.substr(0, client.find('.'));
}
