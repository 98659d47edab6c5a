#pragma once
// The sound-wave facade: makes the wave of SSID and key and plays it once through the
// speaker. Nothing listens for an answer; onboarding success comes from the daemon.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "AudioQueuePlayer.h"

namespace tev {

class RPFSKSetDelegate {
public:
    virtual ~RPFSKSetDelegate() = default;
    virtual void didFSKSendingComplete() {}
};

class RPFSKSet : public AudioQueuePlayerDelegate, public std::enable_shared_from_this<RPFSKSet> {
public:
    static std::shared_ptr<RPFSKSet> sharedInstance();

    // No wave (empty SSID, missing or oversize text): nothing is played.
    void sendWiFiSetSSID(std::string_view ssid, std::optional<std::string_view> password);
    std::int32_t getPlayTimeSSID(std::string_view ssid, std::optional<std::string_view> password);
    void stopSending();
    void audioQueuePlayFinished() override;

    std::shared_ptr<RPFSKSetDelegate> delegate() const;
    void setDelegate(std::shared_ptr<RPFSKSetDelegate> d);
    AudioQueuePlayer* player() const;

private:
    RPFSKSet() = default;
    mutable std::mutex mu_;
    std::shared_ptr<RPFSKSetDelegate> delegate_;
    std::unique_ptr<AudioQueuePlayer> player_;
};

}  // namespace tev
