#pragma once
// The phone's audio output queue, in small: the caller allocates buffers, fills them and
// enqueues them; the queue plays them in order and hands each one back through the output
// callback once it is played, on the queue's own thread. stop() cuts the sound at once and,
// when it returns, no callback runs any more (unless stop was called from the callback).
//
// Outputs: ALSA (the machine's default PCM device) and a sample sink that keeps the same
// samples in memory or writes them to a WAV file, for tests and machines without a sound
// card. A sink output can also run without a thread: then buffers come back only when the
// test says so (playNext), which makes every refill observable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tev::audio {

struct StreamFormat {
    double sampleRate = 16000;
    std::uint32_t channels = 1;
    std::uint32_t bitsPerChannel = 16;
    std::uint32_t bytesPerFrame = 2;
    std::uint32_t bytesPerPacket = 2;
    std::uint32_t framesPerPacket = 1;
    bool signedInteger = true;
};

struct AudioBuffer {
    explicit AudioBuffer(std::size_t capacity) : data(capacity) {}
    std::vector<std::uint8_t> data;  // capacity
    std::size_t size = 0;            // bytes filled
};
using BufferRef = std::shared_ptr<AudioBuffer>;

class OutputQueue;
using OutputCallback = std::function<void(OutputQueue& queue, BufferRef buffer)>;

class OutputQueue {
public:
    virtual ~OutputQueue() = default;
    BufferRef allocateBuffer(std::size_t capacity) { return std::make_shared<AudioBuffer>(capacity); }
    virtual void setVolume(float volume) = 0;
    virtual void start() = 0;
    virtual void enqueue(BufferRef buffer) = 0;
    virtual void stop() = 0;
};

// Where played samples go (raw S16LE bytes as handed over).
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    virtual void close() {}
};

class MemorySink final : public SampleSink {
public:
    void write(const std::uint8_t* data, std::size_t size) override;
    std::vector<std::uint8_t> bytes() const;

private:
    mutable std::mutex mu_;
    std::vector<std::uint8_t> bytes_;
};

// A canonical 44-byte-header PCM WAV; the sizes in the header are written on close().
class WavFileSink final : public SampleSink {
public:
    WavFileSink(std::string path, const StreamFormat& format);
    ~WavFileSink() override;
    bool ok() const { return file_ != nullptr; }
    void write(const std::uint8_t* data, std::size_t size) override;
    void close() override;

private:
    std::mutex mu_;
    std::FILE* file_ = nullptr;
    std::uint32_t dataBytes_ = 0;
    StreamFormat format_;
};

// Makes output queues; one backend serves the process.
class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    virtual std::unique_ptr<OutputQueue> newOutput(const StreamFormat& format, OutputCallback callback) = 0;
};

// Sink output. Threaded: a thread of its own plays each enqueued buffer into the sink and
// hands it back. Manual: buffers wait until playNext() plays the oldest on the caller's
// thread.
class SinkBackend final : public OutputBackend {
public:
    enum class Mode { Threaded, Manual };
    SinkBackend(std::shared_ptr<SampleSink> sink, Mode mode);
    std::unique_ptr<OutputQueue> newOutput(const StreamFormat& format, OutputCallback callback) override;

    // Manual mode: plays the oldest queued buffer of the newest live queue and calls back.
    // False when nothing is queued.
    bool playNext();
    // Sizes of the buffers queued now (manual mode), oldest first.
    std::vector<std::size_t> queuedSizes() const;
    int queuesMade() const;
    std::shared_ptr<SampleSink> sink() const { return sink_; }

    struct Shared;

private:
    std::shared_ptr<SampleSink> sink_;
    Mode mode_;
    std::shared_ptr<Shared> shared_;
};

std::shared_ptr<OutputBackend> alsaBackend(std::string device = "default");

// Process-wide backend: a WAV file sink when TEV_AUDIO_WAV names a file, else ALSA.
std::shared_ptr<OutputBackend> outputBackend();
void setOutputBackend(std::shared_ptr<OutputBackend> backend);

}  // namespace tev::audio
