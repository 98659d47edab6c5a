// The sound-wave player over the sink output: refill sizes, the finished notice, stop, a
// second send, and a WAV file that decodes back to the SSID and key it was made from.
#include "AudioQueuePlayer.h"
#include "RPFSKSet.h"
#include "consoleLine.h"
#include "support/soundWaveReference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace tev;
using audio::MemorySink;
using audio::SinkBackend;

namespace {

// Both delegate interfaces share one counter object, so a test can watch the player directly
// (finished) or through RPFSKSet (fskComplete). The counters are atomic because the WAV test runs
// the sink in Threaded mode while the test thread reads them.
struct CountingDelegate : AudioQueuePlayerDelegate, RPFSKSetDelegate {
    std::atomic<int> finished{0}, fskComplete{0};
    void audioQueuePlayFinished() override { finished++; }
    void didFSKSendingComplete() override { fskComplete++; }
};

// The byte at i is (7i + 3) mod 256, which repeats after 256 bytes. A step of 1000 bytes shifts
// the value by 88, so neighbouring chunks differ and a swapped, lost or repeated refill shows up
// when the bytes are compared.
std::shared_ptr<const std::vector<std::uint8_t>> wave(std::size_t n)
{
    auto w = std::make_shared<std::vector<std::uint8_t>>(n);
    for (std::size_t i = 0; i < n; i++)
        (*w)[i] = std::uint8_t(i * 7 + 3);
    return w;
}

class PlayerTest : public ::testing::Test {
protected:
    // The output backend is a global setting, so it has to be in place before a player calls
    // play(). RefillsInThousandByteChunksAndStopsAtTheEnd also calls this by hand to get a fresh
    // sink and queue for each case.
    void SetUp() override
    {
        setConsoleSink([](const char*) {});
        sink = std::make_shared<MemorySink>();
        // In Manual mode a buffer is played when the test calls playNext(), so the queue can be
        // inspected between refills without timing.
        backend = std::make_shared<SinkBackend>(sink, SinkBackend::Mode::Manual);
        audio::setOutputBackend(backend);
    }
    void TearDown() override
    {
        // The global backend and console sink would otherwise outlast this fixture and reach the
        // next test.
        audio::setOutputBackend(nullptr);
        setConsoleSink(nullptr);
    }
    std::shared_ptr<MemorySink> sink;
    std::shared_ptr<SinkBackend> backend;
};

struct RefillCase {
    std::size_t total;
    std::vector<std::size_t> primed;  // the first four refills
    // after each buffer played back: the sizes then queued
    std::vector<std::vector<std::size_t>> afterEach;
    // The notice follows the reading of the last byte, not its playback. With 5500 bytes, priming
    // reads 4000, the first buffer back brings 5000 and the second 5500, so the value is 2. With
    // 3500 or exactly 4000 bytes priming already reads everything, so it is 0.
    std::size_t playsBeforeNotice;  // buffers played back when the notice came (0: at priming)
};

TEST_F(PlayerTest, RefillsInThousandByteChunksAndStopsAtTheEnd)
{
    const RefillCase cases[] = {
        {3500, {1000, 1000, 1000, 500}, {{1000, 1000, 500}, {1000, 500}, {500}, {}}, 0},
        {5500,
         {1000, 1000, 1000, 1000},
         {{1000, 1000, 1000, 1000}, {1000, 1000, 1000, 500}, {1000, 1000, 500}, {1000, 500}, {500}, {}},
         2},
        {4000, {1000, 1000, 1000, 1000}, {{1000, 1000, 1000}, {1000, 1000}, {1000}, {}}, 0},
        {1, {1}, {{}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        SetUp();
        auto d = std::make_shared<CountingDelegate>();
        auto player = AudioQueuePlayer::initWithData(wave(c.total), d);
        ASSERT_TRUE(player);
        player->play();
        EXPECT_EQ(backend->queuedSizes(), c.primed);
        EXPECT_EQ(d->finished.load(), c.playsBeforeNotice == 0 ? 1 : 0);
        // Each step plays one buffer, which leaves the front of the queue, and a refill joins the
        // back while data remains. The last entry of every case is an empty queue.
        for (std::size_t i = 0; i < c.afterEach.size(); i++) {
            ASSERT_TRUE(backend->playNext());
            EXPECT_EQ(backend->queuedSizes(), c.afterEach[i]) << "after buffer " << i;
            // i counts from 0, so i + 1 is the number of buffers played so far. From the notice
            // on, the count must stay at 1.
            EXPECT_EQ(d->finished.load(), i + 1 >= c.playsBeforeNotice ? 1 : 0) << "after buffer " << i;
        }
        // Every buffer back, nothing refilled empty, the notice sent once.
        EXPECT_FALSE(backend->playNext());
        EXPECT_EQ(d->finished.load(), 1);
        EXPECT_EQ(player->readLength(), c.total);
        EXPECT_EQ(sink->bytes(), *wave(c.total));
    }
}

TEST_F(PlayerTest, MissingOrEmptyDataMakesNoPlayer)
{
    EXPECT_FALSE(AudioQueuePlayer::initWithData(nullptr, nullptr));
    EXPECT_FALSE(AudioQueuePlayer::initWithData(std::make_shared<std::vector<std::uint8_t>>(), nullptr));
}

TEST_F(PlayerTest, StopCutsTheSoundAndNoRefillFollows)
{
    auto d = std::make_shared<CountingDelegate>();
    auto player = AudioQueuePlayer::initWithData(wave(9000), d);
    player->play();
    ASSERT_TRUE(backend->playNext());
    player->stop();
    EXPECT_FALSE(backend->playNext());
    // Four primed buffers plus one refill make 5000 bytes read, while the sink holds just the 1000
    // that were played. As 5000 is short of 9000, no finished notice is due.
    EXPECT_EQ(player->readLength(), 5000u);
    EXPECT_EQ(sink->bytes().size(), 1000u);
    EXPECT_EQ(d->finished.load(), 0);
}

TEST_F(PlayerTest, SecondPlayReleasesTheFirstQueue)
{
    auto d = std::make_shared<CountingDelegate>();
    auto first = wave(9000);
    auto player = AudioQueuePlayer::initWithData(first, d);
    player->play();
    ASSERT_TRUE(backend->playNext());
    auto second = std::make_shared<std::vector<std::uint8_t>>(2500, 0x55);
    player->setStream(second);
    player->play();
    EXPECT_EQ(backend->queuesMade(), 2);
    // The three buffers of the first wave still queued are gone, and the new stream is read from
    // its start: 2500 bytes give 1000, 1000 and 500.
    EXPECT_EQ(backend->queuedSizes(), (std::vector<std::size_t>{1000, 1000, 500}));
    while (backend->playNext()) {
    }
    auto played = sink->bytes();
    // This must be an ASSERT, since the comparisons below read 2500 bytes beyond the first 1000 of
    // played.
    ASSERT_EQ(played.size(), 1000u + 2500u);
    EXPECT_TRUE(std::equal(first->begin(), first->begin() + 1000, played.begin()));
    EXPECT_TRUE(std::equal(second->begin(), second->end(), played.begin() + 1000));
    // The first wave was cut at 5000 of 9000 bytes and gave no notice, so the single one belongs
    // to the second wave.
    EXPECT_EQ(d->finished.load(), 1);
}

TEST_F(PlayerTest, FacadeStopBeforeSendAndEmptySsidDoNothing)
{
    auto fsk = RPFSKSet::sharedInstance();
    EXPECT_EQ(fsk, RPFSKSet::sharedInstance());
    fsk->stopSending();
    fsk->sendWiFiSetSSID("", "key");
    fsk->sendWiFiSetSSID("net", std::nullopt);
    fsk->sendWiFiSetSSID(std::string(33, 's'), "key");  // beyond an SSID's 32 bytes
    EXPECT_EQ(backend->queuesMade(), 0);
    // The time is in milliseconds: the 66560 bytes this wave takes are 33280 samples of 16 bits,
    // which last 2.08 s at 16000 Hz.
    EXPECT_EQ(fsk->getPlayTimeSSID("abc", ""), 2080);
}

TEST_F(PlayerTest, FacadePlaysTheWaveOnceAndTellsItsDelegate)
{
    auto fsk = RPFSKSet::sharedInstance();
    auto d = std::make_shared<CountingDelegate>();
    fsk->setDelegate(d);
    fsk->sendWiFiSetSSID("abc", "");
    while (backend->playNext()) {
    }
    EXPECT_EQ(sink->bytes().size(), 66560u);
    EXPECT_EQ(d->fskComplete.load(), 1);
    // A second send plays the wave again from its start.
    fsk->sendWiFiSetSSID("abc", "");
    while (backend->playNext()) {
    }
    EXPECT_EQ(sink->bytes().size(), 2 * 66560u);
    EXPECT_EQ(d->fskComplete.load(), 2);
    // The instance is shared by the whole process, so the delegate is detached before later tests
    // use it.
    fsk->setDelegate(nullptr);
}

// --- an independent decoder of the sound-wave frame -------------------------------------

constexpr int kChord[20][3] = {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}, {0, 1, 5}, {0, 2, 3}, {0, 2, 4}, {0, 2, 5},
                               {0, 3, 4}, {0, 3, 5}, {1, 2, 3}, {1, 2, 4}, {1, 2, 5}, {1, 3, 4}, {1, 3, 5},
                               {1, 4, 5}, {2, 3, 4}, {2, 3, 5}, {2, 4, 5}, {0, 4, 5}, {3, 4, 5}};

// Goertzel's recurrence gives the squared magnitude at one frequency without a full transform. At
// 16000 Hz a 1024-sample window has bins of 15.625 Hz, so 5000 Hz is bin 320 and each 250 Hz step
// is 16 bins. Tones on whole bins do not leak into one another.
double goertzel(const std::int16_t* x, std::size_t n, double hz)
{
    const double w = 2 * std::acos(-1.0) * hz / 16000, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; i++) {
        const double s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The three loudest of the six tones name the symbol.
int symbolAt(const std::vector<std::int16_t>& pcm, std::size_t at)
{
    // Too few samples for a whole window gives -1, which is also what ends the loop in decodeWave
    // when a wave has no end symbol.
    if (at + 1024 > pcm.size())
        return -1;
    std::vector<std::pair<double, int>> p;
    for (int t = 0; t < 6; t++)
        p.push_back({goertzel(pcm.data() + at, 1024, 5000 + 250 * t), t});
    std::sort(p.rbegin(), p.rend());
    int tones[3] = {p[0].second, p[1].second, p[2].second};
    // The loudness order is dropped here because the rows of kChord list their tones in ascending
    // order.
    std::sort(tones, tones + 3);
    for (int s = 0; s < 20; s++)
        if (kChord[s][0] == tones[0] && kChord[s][1] == tones[1] && kChord[s][2] == tones[2])
            return s;
    return -1;
}

struct Decoded {
    std::string ssid, key;
    bool crcOk = false;
};

// Lead-in (12 x symbol + gap), start symbol, then gap + symbol units up to the end symbol.
std::optional<Decoded> decodeWave(const std::vector<std::int16_t>& pcm)
{
    // Each lead-in step is 1152 samples, a 1024-sample symbol and a 128-sample gap.
    const int lead[12] = {0, 9, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    for (int i = 0; i < 12; i++)
        if (symbolAt(pcm, std::size_t(i) * 1152) != lead[i])
            return std::nullopt;
    std::size_t at = 12 * 1152;
    if (symbolAt(pcm, at) != 18)
        return std::nullopt;
    at += 1024;
    std::vector<int> nibbles;
    // Symbol 18 opens the frame and, met again inside it, marks where the SSID ends. It adds no
    // nibble and leaves prev alone.
    std::optional<std::size_t> separatorAt;  // nibble index
    int prev = -1;
    for (;;) {
        const int s = symbolAt(pcm, at + 128);
        at += 1152;
        if (s < 0)
            return std::nullopt;
        if (s == 19)
            break;
        if (s == 18) {
            separatorAt = nibbles.size();
            continue;
        }
        // Symbols 16 and 17 both repeat the previous nibble, so 7 followed by 16 reads as 0x77. A
        // repeat before any nibble finds prev at -1 and is rejected below.
        const int v = (s == 16 || s == 17) ? prev : s;
        if (v < 0)
            return std::nullopt;
        nibbles.push_back(v);
        prev = v;
    }
    if (nibbles.size() % 2 || !separatorAt)
        return std::nullopt;
    std::vector<std::uint8_t> frame;
    for (std::size_t i = 0; i < nibbles.size(); i += 2)
        frame.push_back(std::uint8_t(nibbles[i] << 4 | nibbles[i + 1]));
    // The frame is a two-byte length, low byte first, then SSID, key and a two-byte CRC. The
    // length counts the whole frame, itself and the CRC included.
    if (frame.size() < 4 || std::size_t(frame[0] | frame[1] << 8) != frame.size())
        return std::nullopt;
    // For a 10-byte SSID the separator comes after 24 nibbles, the length's 4 and the SSID's 20,
    // so S is 24 / 2 - 2 = 10. n is SSID and key together.
    const std::size_t n = frame.size() - 4, S = *separatorAt / 2 - 2;
    Decoded d;
    d.ssid.assign(frame.begin() + 2, frame.begin() + 2 + std::ptrdiff_t(S));
    d.key.assign(frame.begin() + 2 + std::ptrdiff_t(S), frame.begin() + 2 + std::ptrdiff_t(n));
    const std::vector<std::uint8_t> body(frame.begin(), frame.end() - 2);
    // The CRC covers the length, SSID and key and is stored low byte first. A mismatch is reported
    // in crcOk rather than failing the decode, so the test can still compare the texts.
    d.crcOk = test::crc16Bitwise(body) == std::uint16_t(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    return d;
}

// Expects the plain 44-byte header with mono 16-bit samples. Anything else gives an empty vector,
// which decodeWave then rejects; rate stays untouched if the header itself is not recognised.
std::vector<std::int16_t> readWav(const std::string& path, std::uint32_t& rate)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
        std::string(b.begin() + 8, b.begin() + 16) != "WAVEfmt ")
        return {};
    rate = std::uint32_t(b[24] | b[25] << 8 | b[26] << 16 | b[27] << 24);
    const std::uint32_t dataBytes = std::uint32_t(b[40] | b[41] << 8 | b[42] << 16 | b[43] << 24);
    if (b[22] != 1 || b[34] != 16 || 44 + std::size_t(dataBytes) > b.size())
        return {};
    std::vector<std::int16_t> pcm(dataBytes / 2);
    for (std::size_t i = 0; i < pcm.size(); i++)
        pcm[i] = std::int16_t(b[44 + 2 * i] | b[45 + 2 * i] << 8);
    return pcm;
}

TEST(SoundWaveFile, DecodesBackToTheSsidAndKey)
{
    setConsoleSink([](const char*) {});
    const auto dir = std::filesystem::temp_directory_path() / ("tev-wav-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "wave.wav").string();
    const std::string ssid = "HomeNet-5G", key = "p4ss w0rd!!";  // "!!" repeats a nibble run
    {
        auto sink = std::make_shared<audio::WavFileSink>(path, audio::StreamFormat{});
        ASSERT_TRUE(sink->ok());
        audio::setOutputBackend(std::make_shared<SinkBackend>(sink, SinkBackend::Mode::Threaded));
        auto fsk = RPFSKSet::sharedInstance();
        auto d = std::make_shared<CountingDelegate>();
        fsk->setDelegate(d);
        fsk->sendWiFiSetSSID(ssid, key);
        const std::size_t n = ssid.size() + key.size();
        // A frame has 2n + 23 symbols of 2048 bytes and 2n + 22 gaps of 256. Here n is 21, so 65
        // symbols and 64 gaps make 149504 bytes.
        const std::size_t expected = (2 * n + 22) * 256 + (2 * n + 23) * 2048;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The sink is filled from another thread, so the file size tells when the wave is
        // complete. The deadline turns a stalled output into a failed check instead of a hang.
        while (std::filesystem::file_size(path) < 44 + expected && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fsk->stopSending();
        EXPECT_EQ(d->fskComplete.load(), 1);
        fsk->setDelegate(nullptr);
        sink->close();
        audio::setOutputBackend(nullptr);
    }
    std::uint32_t rate = 0;
    const auto pcm = readWav(path, rate);
    EXPECT_EQ(rate, 16000u);
    auto decoded = decodeWave(pcm);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ssid, ssid);
    EXPECT_EQ(decoded->key, key);
    EXPECT_TRUE(decoded->crcOk);
    std::filesystem::remove_all(dir);
    setConsoleSink(nullptr);
}

// The ALSA output on the library's "null" device (present without a sound card): the wave
// goes through the real PCM write path and every buffer comes back.
TEST(AlsaOutput, PlaysAWaveThroughTheNullDevice)
{
    setConsoleSink([](const char*) {});
    // Declared before the queue, whose callback holds a reference to it, so it outlives the queue.
    std::atomic<int> back{0};
    auto backend = audio::alsaBackend("null");
    auto q = backend->newOutput(audio::StreamFormat{}, [&](audio::OutputQueue&, audio::BufferRef) { back++; });
    q->start();
    for (int i = 0; i < 4; i++) {
        auto b = q->allocateBuffer(2000);
        // A buffer's capacity and its filled size are separate: 1000 of the 2000 bytes are queued.
        b->size = 1000;
        q->enqueue(b);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (back < 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(back.load(), 4);
    q->stop();
    setConsoleSink(nullptr);
}

}  // namespace
