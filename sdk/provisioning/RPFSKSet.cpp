/*
 * Makes a sound wave from SSID and key, hands it to a player and passes the player's end report on
 * to its own delegate. One process-wide instance holds the player, which is made when the first
 * wave is ready. The mutex covers only the two pointers, so playing, stopping and callbacks run
 * outside it.
 */
#include "RPFSKSet.h"

#include "FSKWav.h"
#include "consoleLine.h"
#include "provisioningError.h"

namespace tev {

std::shared_ptr<RPFSKSet> RPFSKSet::sharedInstance()
{
    static const std::shared_ptr<RPFSKSet> instance(new RPFSKSet);
    return instance;
}

void RPFSKSet::sendWiFiSetSSID(std::string_view ssid, std::optional<std::string_view> password)
{
    std::optional<std::vector<std::uint8_t>> wave;
    try {
        wave = FSKWav::generateWithSSID(ssid, password);
    } catch (const ProvisioningInputError& e) {
        consoleLine("sound wave not made: %s", e.what());
        return;
    }
    if (!wave)
        return;
    AudioQueuePlayer* player;
    {
        std::lock_guard lock(mu_);
        if (!player_)
            player_ = std::make_unique<AudioQueuePlayer>();
        player = player_.get();  // kept for the facade's life
    }
    // Played outside the facade's lock: a refill may already report the end, which asks
    // for the delegate.
    player->setStream(std::make_shared<const std::vector<std::uint8_t>>(std::move(*wave)));
    player->setDelegate(shared_from_this());
    player->play();
}

std::int32_t RPFSKSet::getPlayTimeSSID(std::string_view ssid, std::optional<std::string_view> password)
{
    return FSKWav::getTimeSSID(ssid, password);
}

void RPFSKSet::stopSending()
{
    // Before the first wave there is no player, so a stop does nothing.
    if (auto* p = player())
        p->stop();
}

void RPFSKSet::audioQueuePlayFinished()
{
    // delegate() returns its own reference and frees the lock first, so the delegate outlives the
    // call and may call setDelegate from it.
    if (auto d = delegate())
        d->didFSKSendingComplete();
}

std::shared_ptr<RPFSKSetDelegate> RPFSKSet::delegate() const
{
    std::lock_guard lock(mu_);
    return delegate_;
}

void RPFSKSet::setDelegate(std::shared_ptr<RPFSKSetDelegate> d)
{
    std::lock_guard lock(mu_);
    delegate_ = std::move(d);
}

AudioQueuePlayer* RPFSKSet::player() const
{
    std::lock_guard lock(mu_);
    return player_.get();
}

}  // namespace tev
