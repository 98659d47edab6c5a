#pragma once
// Turns what arrives on the channel into work for the rest of the client: the facade's
// result methods, the device cache, and the shared settings. Every message goes through
// both routing tables; each acts only on its own numbers.
#include <cstdint>
#include <memory>
#include <mutex>

#include "communication/TevMessageTargets.h"
#include "communication/TevTCP.h"

class TevMessageCenter : public TevTCPDelegate {
public:
    // Created once, never destroyed; becomes the channel's delegate.
    static std::shared_ptr<TevMessageCenter> sharedInstance();
    static void setTevWifiSDKDelegate(std::weak_ptr<TevMessageCenterForTevWifiSDK> facade);

    void onTCPCallback(const tev::Value& message, long command, std::uint64_t sn,
                       const tev::Value& customInfo) override;
    void onTCPEvent(const tev::Value& message, long command) override;

    static void processTevWifiSDKEvents(const std::shared_ptr<TevMessageCenterForTevWifiSDK>& facade, long command,
                                        const tev::Value& message, long errorCode, const tev::Value& customInfo);
    static void processTevWifiDeviceEvents(long command, const tev::Value& message, long errorCode, std::uint64_t sn,
                                           const tev::Value& customInfo);

private:
    std::shared_ptr<TevMessageCenterForTevWifiSDK> facade() const;
    mutable std::mutex mu_;
    std::weak_ptr<TevMessageCenterForTevWifiSDK> tevWifiSDKDelegate_;
};
