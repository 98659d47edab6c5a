#include "AudioQueuePlayer.h"

#include "consoleLine.h"

#include <algorithm>
#include <cstring>

namespace tev {

std::unique_ptr<AudioQueuePlayer> AudioQueuePlayer::initWithData(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                                                 std::shared_ptr<AudioQueuePlayerDelegate> delegate)
{
    if (!data || data->empty())
        return nullptr;
    auto p = std::make_unique<AudioQueuePlayer>();
    p->setStream(std::move(data));
    p->setDelegate(std::move(delegate));
    return p;
}

AudioQueuePlayer::~AudioQueuePlayer() { stop(); }

std::shared_ptr<const std::vector<std::uint8_t>> AudioQueuePlayer::stream() const
{
    std::lock_guard lock(propsMu_);
    return stream_;
}

void AudioQueuePlayer::setStream(std::shared_ptr<const std::vector<std::uint8_t>> s)
{
    std::lock_guard lock(propsMu_);
    stream_ = std::move(s);
}

std::shared_ptr<AudioQueuePlayerDelegate> AudioQueuePlayer::delegate() const
{
    std::lock_guard lock(propsMu_);
    return delegate_;
}

void AudioQueuePlayer::setDelegate(std::shared_ptr<AudioQueuePlayerDelegate> d)
{
    std::lock_guard lock(propsMu_);
    delegate_ = std::move(d);
}

std::uint64_t AudioQueuePlayer::readLength() const
{
    std::lock_guard lock(*synlock_);
    return readLength_;
}

// The phone routes the sound to its built-in speaker here; a Linux machine plays on its
// default output, so there is nothing to route.
void AudioQueuePlayer::initAudioRoute() {}

void AudioQueuePlayer::initAudio()
{
    audioDescription_ = audio::StreamFormat{};
    audioQueue_ = audio::outputBackend()->newOutput(
        audioDescription_, [this](audio::OutputQueue& q, audio::BufferRef b) { readPCMAndPlay(q, std::move(b)); });
    audioQueueBuffers_.clear();
    for (std::size_t i = 0; i < kBufferCount; i++)
        audioQueueBuffers_.push_back(audioQueue_->allocateBuffer(kBufferBytes));
    audioQueue_->setVolume(1.0f);
    synlock_ = std::make_shared<std::mutex>();
}

void AudioQueuePlayer::play()
{
    std::lock_guard qlock(queueMu_);
    // An earlier wave still playing would otherwise keep refilling from the new one.
    if (audioQueue_) {
        audioQueue_->stop();
        audioQueue_.reset();
    }
    initAudio();
    initAudioRoute();
    {
        std::lock_guard lock(*synlock_);
        readLength_ = 0;
        finishedSent_ = false;
    }
    audioQueue_->start();
    for (auto& b : audioQueueBuffers_)
        readPCMAndPlay(*audioQueue_, b);
}

void AudioQueuePlayer::stop()
{
    std::lock_guard qlock(queueMu_);
    if (audioQueue_)
        audioQueue_->stop();
}

// Hands over the next at most 1000 bytes. Once the whole wave is handed over, a buffer that
// comes back stays idle, and the finished notice goes out once, from the refill that handed
// over the last bytes (they are still queued then).
void AudioQueuePlayer::readPCMAndPlay(audio::OutputQueue& queue, audio::BufferRef buffer)
{
    auto lockRef = synlock_;
    std::lock_guard lock(*lockRef);
    const auto wave = stream();
    const std::uint64_t total = wave ? wave->size() : 0;
    const std::uint64_t k = std::min<std::uint64_t>(total - std::min(total, readLength_), kRefillBytes);
    consoleLine("total:%lu read:%lu cur:%lu", static_cast<unsigned long>(total),
                static_cast<unsigned long>(readLength_), static_cast<unsigned long>(k));
    if (k > 0) {
        std::memcpy(buffer->data.data(), wave->data() + readLength_, k);
        buffer->size = k;
        readLength_ += k;
        queue.enqueue(buffer);
    }
    if (readLength_ >= total && !finishedSent_) {
        finishedSent_ = true;
        if (auto d = delegate())
            d->audioQueuePlayFinished();
    }
}

}  // namespace tev
