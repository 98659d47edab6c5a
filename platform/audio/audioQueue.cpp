/*
 * Plays sample buffers in order and hands each back through a callback, to ALSA, into a sink, or
 * step by step for tests. The ALSA and threaded sink outputs share one thread loop and differ only
 * in the play and end functions given to it. Manual queues register in state shared with their
 * backend, which picks a queue and plays one buffer on the caller's thread. The process-wide
 * backend is chosen on first request unless one was set, and replacing it doesn't touch queues
 * already made, since they hold what they need themselves.
 */
#include "audio/audioQueue.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

namespace tev::audio {

// --- sinks -------------------------------------------------------------------------------

void MemorySink::write(const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), data, data + size);
}

std::vector<std::uint8_t> MemorySink::bytes() const
{
    // Returns a copy made under the lock, so a test can look at it while a queue thread goes on
    // writing.
    std::lock_guard lock(mu_);
    return bytes_;
}

namespace {

// Shifts put the lowest byte first on any machine: 0x01020304 is stored as 04 03 02 01.
void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = std::uint8_t(v >> (8 * i));
}
void putLe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

void wavHeader(std::uint8_t (&h)[44], const StreamFormat& f, std::uint32_t dataBytes)
{
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 plus the data: 3200
    // sample bytes give 3236.
    putLe32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLe32(h + 16, 16);
    putLe16(h + 20, 1);  // PCM
    putLe16(h + 22, std::uint16_t(f.channels));
    putLe32(h + 24, std::uint32_t(f.sampleRate));
    putLe32(h + 28, std::uint32_t(f.sampleRate) * f.bytesPerFrame);
    putLe16(h + 32, std::uint16_t(f.bytesPerFrame));
    putLe16(h + 34, std::uint16_t(f.bitsPerChannel));
    std::memcpy(h + 36, "data", 4);
    putLe32(h + 40, dataBytes);
}

}  // namespace

// If the file can't be opened, file_ stays null, ok() is false and writes do nothing. Otherwise a
// header with size 0 takes up the first 44 bytes, so samples land after it.
WavFileSink::WavFileSink(std::string path, const StreamFormat& format) : file_(std::fopen(path.c_str(), "wb"))
{
    if (!file_)
        return;
    std::uint8_t h[44];
    wavHeader(h, format, 0);
    std::fwrite(h, 1, sizeof h, file_);
    format_ = format;
}

WavFileSink::~WavFileSink() { close(); }

void WavFileSink::write(const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mu_);
    if (!file_)
        return;
    // Counts the bytes fwrite took, not those asked for, so a short write doesn't make the header
    // claim too much.
    dataBytes_ += std::uint32_t(std::fwrite(data, 1, size, file_));
    // Keep the header right after every write, so a file cut short by a crash still plays.
    const long end = std::ftell(file_);
    std::uint8_t h[44];
    wavHeader(h, format_, dataBytes_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    // Without going back to the end, the next samples would overwrite the first ones after the
    // header.
    std::fseek(file_, end, SEEK_SET);
    std::fflush(file_);
}

void WavFileSink::close()
{
    std::lock_guard lock(mu_);
    // Clearing file_ makes a second close harmless; the destructor calls this again after an
    // explicit one.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// --- a queue played by a thread of its own -----------------------------------------------

namespace {

// plays one buffer; false when playing must end (device lost or stop asked)
using PlayFn = std::function<bool(const std::uint8_t*, std::size_t, const std::atomic<bool>& stopping)>;

// mu_ guards pending_, but playing and the callback run without it, so the callback may enqueue or
// stop. Buffers enqueued before start() wait for the thread. A stopped queue can't be started
// again.
class ThreadedQueue final : public OutputQueue {
public:
    ThreadedQueue(OutputCallback cb, PlayFn play, std::function<void()> onEnd)
        : cb_(std::move(cb)), play_(std::move(play)), onEnd_(std::move(onEnd))
    {
    }
    ~ThreadedQueue() override { stop(); }
    void setVolume(float) override {}
    void start() override
    {
        std::lock_guard lock(mu_);
        if (thread_.joinable() || stopping_)
            return;
        thread_ = std::thread([this] { loop(); });
    }
    void enqueue(BufferRef b) override
    {
        {
            std::lock_guard lock(mu_);
            pending_.push_back(std::move(b));
        }
        cv_.notify_all();
    }
    void stop() override
    {
        {
            std::lock_guard lock(mu_);
            // Set under mu_ although it is atomic: otherwise the loop could test it, miss the
            // notify and then sleep on.
            stopping_ = true;
            pending_.clear();
        }
        cv_.notify_all();
        if (!thread_.joinable())
            return;
        // A thread can't join itself. From another thread the join waits for a running callback,
        // so don't call stop() holding a lock the callback needs.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // stopped from its own callback: it ends after returning
        else
            thread_.join();
    }

private:
    void loop()
    {
        for (;;) {
            BufferRef b;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
                if (stopping_)
                    break;
                b = std::move(pending_.front());
                pending_.pop_front();
            }
            // The sink's play function returns true even if stop() came meanwhile, so the flag is
            // tested again to skip the callback.
            if (!play_(b->data.data(), b->size, stopping_) || stopping_)
                break;
            cb_(*this, b);
        }
        // Runs on the queue's thread after its last play call, so the ALSA device isn't closed
        // during a write.
        if (onEnd_)
            onEnd_();
    }
    OutputCallback cb_;
    PlayFn play_;
    std::function<void()> onEnd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<BufferRef> pending_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

// --- sink backend ------------------------------------------------------------------------

namespace {
class ManualQueue;
}

// Held by the backend and by each manual queue, so a queue that outlives its backend can still
// unregister. mu also guards the pending buffers and stopped flag of those queues.
struct SinkBackend::Shared {
    mutable std::mutex mu;
    std::vector<ManualQueue*> live;  // newest last
    int made = 0;
};

namespace {

class ManualQueue final : public OutputQueue {
public:
    ManualQueue(std::shared_ptr<SinkBackend::Shared> shared, std::shared_ptr<SampleSink> sink, OutputCallback cb)
        : shared_(std::move(shared)), sink_(std::move(sink)), cb_(std::move(cb))
    {
        std::lock_guard lock(shared_->mu);
        shared_->live.push_back(this);
        shared_->made++;
    }
    ~ManualQueue() override
    {
        // Comes before the lock because stop() takes the same mutex, which isn't recursive.
        stop();
        std::lock_guard lock(shared_->mu);
        std::erase(shared_->live, this);
    }
    void setVolume(float) override {}
    void start() override {}
    void enqueue(BufferRef b) override
    {
        std::lock_guard lock(shared_->mu);
        if (!stopped_)
            pending_.push_back(std::move(b));
    }
    void stop() override
    {
        {
            std::lock_guard lock(shared_->mu);
            stopped_ = true;
            pending_.clear();
        }
        std::lock_guard wait(cbMu_);  // a callback running on another thread ends first
    }
    // Called with shared->mu held: takes the oldest buffer.
    BufferRef take()
    {
        if (stopped_ || pending_.empty())
            return nullptr;
        BufferRef b = std::move(pending_.front());
        pending_.pop_front();
        return b;
    }
    // stop() may come between take() and this call, so stopped_ is tested again; the buffer is
    // then dropped without a callback. The shared mutex is released before the callback, which may
    // enqueue. Lock order is cbMu_, then the shared mutex.
    void play(const BufferRef& b)
    {
        std::lock_guard lock(cbMu_);
        {
            std::lock_guard s(shared_->mu);
            if (stopped_)
                return;
        }
        sink_->write(b->data.data(), b->size);
        cb_(*this, b);
    }
    std::deque<BufferRef> pending_;

private:
    std::shared_ptr<SinkBackend::Shared> shared_;
    std::shared_ptr<SampleSink> sink_;
    OutputCallback cb_;
    bool stopped_ = false;
    // Recursive because the callback runs with it held and may call stop(), which locks it again
    // on the same thread.
    std::recursive_mutex cbMu_;
};

}  // namespace

SinkBackend::SinkBackend(std::shared_ptr<SampleSink> sink, Mode mode)
    : sink_(std::move(sink)), mode_(mode), shared_(std::make_shared<Shared>())
{
}

std::unique_ptr<OutputQueue> SinkBackend::newOutput(const StreamFormat&, OutputCallback callback)
{
    if (mode_ == Mode::Manual)
        return std::make_unique<ManualQueue>(shared_, sink_, std::move(callback));
    {
        // Manual queues count themselves in their constructor; threaded ones are counted here.
        std::lock_guard lock(shared_->mu);
        shared_->made++;
    }
    // The lambda holds the sink itself, not the backend, so the queue may outlive the backend.
    auto sink = sink_;
    return std::make_unique<ThreadedQueue>(
        std::move(callback),
        [sink](const std::uint8_t* d, std::size_t n, const std::atomic<bool>&) {
            sink->write(d, n);
            return true;
        },
        nullptr);
}

bool SinkBackend::playNext()
{
    ManualQueue* q = nullptr;
    BufferRef b;
    {
        std::lock_guard lock(shared_->mu);
        // Goes from the newest queue back and stops at the first that gives a buffer. If the
        // newest is empty and the one before holds two, the older of those two is taken and q
        // points to its queue.
        for (auto it = shared_->live.rbegin(); it != shared_->live.rend() && !b; ++it) {
            b = (*it)->take();
            q = *it;
        }
    }
    if (!b)
        return false;
    q->play(b);
    return true;
}

std::vector<std::size_t> SinkBackend::queuedSizes() const
{
    std::lock_guard lock(shared_->mu);
    // Lists the oldest queue first, the reverse of the order in which playNext() looks at queues.
    std::vector<std::size_t> out;
    for (auto* q : shared_->live)
        for (const auto& b : q->pending_)
            out.push_back(b->size);
    return out;
}

int SinkBackend::queuesMade() const
{
    std::lock_guard lock(shared_->mu);
    return shared_->made;
}

// --- ALSA --------------------------------------------------------------------------------

namespace {

class AlsaBackend final : public OutputBackend {
public:
    explicit AlsaBackend(std::string device) : device_(std::move(device)) {}
    std::unique_ptr<OutputQueue> newOutput(const StreamFormat& f, OutputCallback callback) override
    {
        snd_pcm_t* pcm = nullptr;
        // Non-blocking, so a full device returns -EAGAIN and the play loop can look at the stop
        // flag instead of hanging in a write.
        int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        // Asks for 16-bit little-endian samples whatever bitsPerChannel says, lets ALSA resample,
        // and sets a latency of 200000 microseconds, 0.2 s.
        if (rc == 0)
            rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, f.channels,
                                    unsigned(f.sampleRate), 1, 200000);
        if (rc < 0) {
            std::fprintf(stderr, "audio output %s unavailable: %s\n", device_.c_str(), snd_strerror(rc));
            // pcm is set here if the device opened but refused the parameters; it must be closed
            // then.
            if (pcm)
                snd_pcm_close(pcm);
            // Nothing to play on: buffers come back at once, so the player still finishes.
            return std::make_unique<ThreadedQueue>(
                std::move(callback), [](const std::uint8_t*, std::size_t, const std::atomic<bool>&) { return true; },
                nullptr);
        }
        // Avoids a division by zero below; 2 bytes is one 16-bit mono frame.
        const std::size_t frameBytes = f.bytesPerFrame ? f.bytesPerFrame : 2;
        return std::make_unique<ThreadedQueue>(
            std::move(callback),
            [pcm, frameBytes](const std::uint8_t* d, std::size_t n, const std::atomic<bool>& stopping) {
                // ALSA counts frames, not bytes: 3200 bytes at 2 a frame are 1600. A part frame at
                // the end isn't played.
                snd_pcm_uframes_t left = n / frameBytes;
                while (left > 0) {
                    if (stopping)
                        return false;
                    const snd_pcm_sframes_t w = snd_pcm_writei(pcm, d, left);
                    if (w == -EAGAIN) {
                        // Waits at most 50 ms for room, then goes round to test the stop flag
                        // again.
                        snd_pcm_wait(pcm, 50);
                        continue;
                    }
                    if (w < 0) {
                        // Recovers from an underrun, for one, and then writes the same samples
                        // again, as left and d haven't moved. Other errors end the queue.
                        if (snd_pcm_recover(pcm, int(w), 1) < 0)
                            return false;
                        continue;
                    }
                    // A write may take only part: 400 of 1600 frames leave 1200 and move d on by
                    // 800 bytes.
                    left -= snd_pcm_uframes_t(w);
                    d += std::size_t(w) * frameBytes;
                }
                // The samples are handed to ALSA but may not be heard yet, so the buffer comes
                // back a little early.
                return true;
            },
            [pcm] {
                // Drops what ALSA still holds instead of draining it, so a stop cuts the sound at
                // once.
                snd_pcm_drop(pcm);
                snd_pcm_close(pcm);
            });
    }

private:
    std::string device_;
};

std::mutex g_mu;
std::shared_ptr<OutputBackend> g_backend;

}  // namespace

std::shared_ptr<OutputBackend> alsaBackend(std::string device) { return std::make_shared<AlsaBackend>(device); }

std::shared_ptr<OutputBackend> outputBackend()
{
    std::lock_guard lock(g_mu);
    if (!g_backend) {
        // Read only while no backend is set, so a later change of the variable has no effect on
        // the one in use. An empty value counts as unset.
        if (const char* wav = std::getenv("TEV_AUDIO_WAV"); wav && *wav)
            g_backend = std::make_shared<SinkBackend>(std::make_shared<WavFileSink>(wav, StreamFormat{}),
                                                      SinkBackend::Mode::Threaded);
        else
            g_backend = alsaBackend();
    }
    return g_backend;
}

// Setting null makes the next outputBackend() call choose afresh.
void setOutputBackend(std::shared_ptr<OutputBackend> backend)
{
    std::lock_guard lock(g_mu);
    g_backend = std::move(backend);
}

}  // namespace tev::audio
