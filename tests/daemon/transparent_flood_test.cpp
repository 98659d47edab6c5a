// A purifier flooding transparent data (P0 0x06) faster than the client reads, once on its
// session on the local network and once through a real mosquitto broker, against a client that
// reads slowly and one whose reader pauses 5 s. The channel stays open and the client's
// requests are answered. On the local network nothing is lost (the session waits for the
// client); through the broker what arrives keeps its order, the newest arrives, and the
// frames dropped are counted in one log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coreData/localDevice.h"
#include "support/controlledPurifier.h"
#include "support/namespaceSysctl.h"

namespace {

using tevtest::Bytes;
using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
namespace fs = std::filesystem;

const std::string kAppID(32, 'd');
const std::string kUid = "uid-transparent-4";
const std::string kToken = "tok-TRANSPARENT-SECRET-4";
constexpr const char* kMac = "ACCF23DD0004";
constexpr const char* kDid = "transDid00000000000004";
// About 1.4 KB a frame on the channel: 4000 of them are far more than the client's output limit.
constexpr int kFrames = 4000;
constexpr int kFill = 1020;
constexpr int kPerBatch = 100;

// Transparent data numbered n: 0x06, n as four bytes, filler.
Bytes transparentP0(std::uint32_t n) {
    Bytes p0 = {0x06};
    for (int shift : {24, 16, 8, 0}) p0.push_back(static_cast<unsigned char>(n >> shift));
    p0.resize(1 + 4 + kFill, static_cast<unsigned char>(n));
    return p0;
}

// The frame number carried by a pushed transparent report, or -1.
long frameNumber(const json& push) {
    if (push.value("cmd", 0) != 2006 || !push.contains("attrStatus")) return -1;
    const json& attr = push["attrStatus"];
    if (!attr.is_object() || !attr.contains("binary") || !attr["binary"].is_string()) return -1;
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string b64 = attr["binary"].get<std::string>().substr(0, 8);
    std::uint64_t bits = 0;
    for (char ch : b64) {
        const auto at = kAlphabet.find(ch);
        if (at == std::string::npos) return -1;
        bits = (bits << 6) | at;
    }
    // 8 characters are 6 bytes; the number is the first 4.
    return static_cast<long>((bits >> 16) & 0xFFFFFFFFu);
}

using Path = tevtest::PurifierPath;

class TransparentFloodTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(tevtest::bringUpControlled({GetParam(), kMac, kDid, "PCT", kAppID, kUid, kToken},
                                                           &broker_, fleet_, daemon_, client_));
    }
    void TearDown() override {
        if (sender_.joinable()) sender_.join();
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    // The purifier sends kFrames transparent reports as fast as they are taken, from a thread
    // of its own (a session the daemon does not read makes the sender wait).
    void startFlood() {
        sender_ = std::thread([this] {
            for (int first = 0; first < kFrames; first += kPerBatch) {
                if (GetParam() == Path::Broker) {
                    json hexes = json::array();
                    for (int n = first; n < first + kPerBatch; ++n) {
                        hexes.push_back(tevtest::toHex(tevtest::lanPacket(0x0091, transparentP0(static_cast<std::uint32_t>(n)))));
                    }
                    fleet_.cmd({{"op", "cloudRaw"}, {"mac", kMac}, {"topic", std::string("dev2app/") + kDid},
                                {"hexList", hexes}});
                } else {
                    std::string hex;
                    for (int n = first; n < first + kPerBatch; ++n) {
                        hex += tevtest::toHex(tevtest::lanPacket(0x0091, transparentP0(static_cast<std::uint32_t>(n))));
                    }
                    fleet_.cmd({{"op", "sessionRaw"}, {"mac", kMac}, {"hex", hex}, {"wait", true}});
                }
            }
            sent_ = true;
        });
    }

    // Reads until the last frame arrived (or the channel goes quiet); a request now and then
    // must be answered meanwhile. `perFrame`: the reader's own time per frame.
    void readFlood(std::chrono::microseconds perFrame) {
        auto lastAsk = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        bool waitingAnswer = false, last = false;
        while (!last || waitingAnswer) {
            if (!waitingAnswer && !last && std::chrono::steady_clock::now() - lastAsk > std::chrono::milliseconds(500)) {
                client_.send(json{{"cmd", 1029}, {"sn", 100 + asked_}, {"mac", kMac}, {"did", kDid}});
                ++asked_;
                waitingAnswer = true;
                lastAsk = std::chrono::steady_clock::now();
            }
            auto f = client_.read(tev::test::kPatienceMs);
            if (!f) break;
            if (f->value("cmd", 0) == 1030) {
                EXPECT_EQ(f->value("errorCode", -1), 0);
                ++answered_;
                waitingAnswer = false;
            }
            const long n = frameNumber(*f);
            if (n >= 0) {
                numbers_.push_back(n);
                last = n == kFrames - 1;
            }
            if (perFrame.count() > 0) std::this_thread::sleep_for(perFrame);
        }
    }

    // Every "dropped N transparent data frame(s)" count in the daemon's log files.
    long droppedLogged(int* lines) {
        long total = 0;
        *lines = 0;
        const std::regex line("dropped ([0-9]+) transparent data frame\\(s\\) of device<MAC:" + std::string(kMac));
        for (auto& e : fs::recursive_directory_iterator(daemon_.cachePath())) {
            if (!e.is_regular_file() || e.path().string().find("TevSDKLog") == std::string::npos) continue;
            std::ifstream in(e.path());
            std::string text;
            while (std::getline(in, text)) {
                std::smatch m;
                if (std::regex_search(text, m, line)) {
                    total += std::stol(m[1]);
                    ++*lines;
                }
            }
        }
        return total;
    }

    void expectWhatArrived() {
        EXPECT_FALSE(client_.closedByPeer()) << "the channel stays open";
        ASSERT_FALSE(numbers_.empty());
        EXPECT_EQ(numbers_.back(), kFrames - 1) << "the newest arrives";
        for (std::size_t i = 1; i < numbers_.size(); ++i) {
            ASSERT_LT(numbers_[i - 1], numbers_[i]) << "in order, each once, at " << i;
        }
        EXPECT_EQ(answered_, asked_) << "the client's requests are answered meanwhile";
        EXPECT_GE(answered_, 1);
        if (GetParam() == Path::Lan) {
            EXPECT_EQ(numbers_.size(), static_cast<std::size_t>(kFrames)) << "nothing is lost on the session";
        }
    }

    tevtest::PhoneSizedSocketBuffers buffers_;  // before any socket is made
    std::unique_ptr<tevtest::Mosquitto> broker_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
    std::thread sender_;
    std::atomic<bool> sent_{false};
    std::vector<long> numbers_;
    int answered_ = 0;
    int asked_ = 0;
};

TEST_P(TransparentFloodTest, ASlowReaderKeepsItsChannelAndEveryFrameInOrder) {
    startFlood();
    readFlood(std::chrono::microseconds(1500));
    sender_.join();
    expectWhatArrived();
}

TEST_P(TransparentFloodTest, AReaderPausedFiveSecondsKeepsItsChannel) {
    startFlood();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    readFlood(std::chrono::microseconds(0));
    sender_.join();
    expectWhatArrived();
    if (GetParam() == Path::Broker) {
        // What did not arrive was dropped in the daemon (or by the broker), and the daemon
        // said how many.
        int lines = 0;
        const long dropped = droppedLogged(&lines);
        EXPECT_GT(dropped, 0);
        EXPECT_GE(lines, 1);
        EXPECT_LE(static_cast<std::size_t>(dropped) + numbers_.size(), static_cast<std::size_t>(kFrames));
    }
}

INSTANTIATE_TEST_SUITE_P(LanAndBroker, TransparentFloodTest, ::testing::Values(Path::Lan, Path::Broker),
                         [](const auto& info) { return info.param == Path::Lan ? std::string("Lan") : std::string("Broker"); });

}  // namespace
