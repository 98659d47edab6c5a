#pragma once
// Plays a sound wave (16-bit mono PCM at 16 kHz) through an audio output queue, refilling
// four 2000-byte buffers with at most 1000 bytes each as they come back.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audioQueue.h"

namespace tev {

class AudioQueuePlayerDelegate {
public:
    virtual ~AudioQueuePlayerDelegate() = default;
    virtual void audioQueuePlayFinished() {}
};

class AudioQueuePlayer {
public:
    static constexpr std::size_t kBufferCount = 4;
    static constexpr std::size_t kBufferBytes = 2000;
    static constexpr std::size_t kRefillBytes = 1000;

    AudioQueuePlayer() = default;
    // None when the data is missing or empty.
    static std::unique_ptr<AudioQueuePlayer> initWithData(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                                          std::shared_ptr<AudioQueuePlayerDelegate> delegate);
    ~AudioQueuePlayer();

    // A second play stops and releases the queue of the first before it starts anew.
    void play();
    // Cuts the sound at once; no refill runs after it returns.
    void stop();
    // One refill of `buffer` (also the queue's output callback).
    void readPCMAndPlay(audio::OutputQueue& queue, audio::BufferRef buffer);

    std::shared_ptr<const std::vector<std::uint8_t>> stream() const;
    void setStream(std::shared_ptr<const std::vector<std::uint8_t>> s);
    std::shared_ptr<AudioQueuePlayerDelegate> delegate() const;
    void setDelegate(std::shared_ptr<AudioQueuePlayerDelegate> d);
    std::uint64_t readLength() const;

private:
    void initAudioRoute();
    void initAudio();

    std::vector<audio::BufferRef> audioQueueBuffers_;
    audio::StreamFormat audioDescription_;
    std::unique_ptr<audio::OutputQueue> audioQueue_;
    std::shared_ptr<std::mutex> synlock_ = std::make_shared<std::mutex>();
    std::uint64_t readLength_ = 0;
    bool finishedSent_ = false;
    std::mutex queueMu_;          // play and stop come from different threads
    mutable std::mutex propsMu_;  // stream and delegate are set on one thread and read on the queue's
    std::shared_ptr<const std::vector<std::uint8_t>> stream_;
    std::shared_ptr<AudioQueuePlayerDelegate> delegate_;
};

}  // namespace tev
