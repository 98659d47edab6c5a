// The identity book's memory at scale: thousands of MACs heard in a random order into a book
// smaller than them, against a plain list of the same rule (a full book forgets the MAC
// heard longest ago). Every MAC the model remembers is found with its own identity, every
// one it forgot is not, however the index shuffled its entries as others were forgotten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "coreData/lanIdentity.h"

namespace {

std::string macOf(int k) {
    char mac[40];
    // Short, long (the field's 32 characters) and alike MACs side by side.
    if (k % 3 == 0) std::snprintf(mac, sizeof(mac), "ACCF23%06X", k);
    else if (k % 3 == 1) std::snprintf(mac, sizeof(mac), "ACCF23%026X", k);
    else std::snprintf(mac, sizeof(mac), "%X", k);
    return mac;
}

TEST(LanIdentityBookIndexTest, ABookSmallerThanTheMacsHeardKeepsExactlyTheMostRecentlyHeard) {
    struct Case {
        std::size_t capacity;
        int macs;
        int hears;
    };
    for (const Case c : {Case{1, 10, 200}, Case{7, 50, 2000}, Case{300, 2000, 40000}, Case{2048, 3000, 60000}}) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        LanIdentityBook book;
        book.setCapacity(c.capacity);
        book.tick(1, true);
        std::list<int> model;  // least recently heard first
        std::mt19937 rng(static_cast<unsigned>(c.capacity));
        // Recently heard MACs are heard again more often, as a home's answers are.
        std::uniform_int_distribution<int> any(0, c.macs - 1);
        for (int i = 0; i < c.hears; ++i) {
            const int k = (i % 4 == 0 && !model.empty()) ? model.back() : any(rng);
            const std::string mac = macOf(k);
            const lanIdentity_t id = TevLanMakeIdentity(("did" + std::to_string(k)).c_str(), "pk", k % 5);
            book.sessionFormed(mac.c_str(), 0x0A000001u + static_cast<uint32_t>(k), id);
            model.remove(k);
            model.push_back(k);
            if (model.size() > c.capacity) model.pop_front();
        }
        ASSERT_EQ(book.size(), model.size());
        int found = 0;
        for (int k = 0; k < c.macs; ++k) {
            const bool kept = std::find(model.begin(), model.end(), k) != model.end();
            const lanIdentity_t* id = book.confirmed(macOf(k).c_str());
            ASSERT_EQ(id != nullptr, kept) << macOf(k);
            if (id == nullptr) continue;
            ++found;
            EXPECT_STREQ(id->did, ("did" + std::to_string(k)).c_str());
            EXPECT_EQ(book.loginTarget(macOf(k).c_str()), 0x0A000001u + static_cast<uint32_t>(k));
        }
        EXPECT_EQ(static_cast<std::size_t>(found), model.size());
        book.clear();
        EXPECT_EQ(book.size(), 0u);
        EXPECT_EQ(book.confirmed(macOf(model.back()).c_str()), nullptr);
        // A cleared book's slots are reused from the first, none keeping what it held.
        const std::string fresh = macOf(c.macs);  // never heard before
        book.sessionFormed(fresh.c_str(), 0x0A000001u, TevLanMakeIdentity("again", "pk", 0));
        ASSERT_NE(book.confirmed(fresh.c_str()), nullptr);
        EXPECT_STREQ(book.confirmed(fresh.c_str())->did, "again");
        EXPECT_EQ(book.confirmed(macOf(model.back()).c_str()), nullptr);
        EXPECT_EQ(book.size(), 1u);
    }
}

TEST(LanIdentityBookIndexTest, AMacIsKeyedByTheFieldsCharactersAndNoneIsTheEmptyOne) {
    LanIdentityBook book;
    book.tick(1, true);
    const lanIdentity_t id = TevLanMakeIdentity("d", "pk", 0);
    const std::string field(kLanMacKeyChars, 'A');
    book.sessionFormed((field + "B").c_str(), 1, id);
    EXPECT_NE(book.confirmed(field.c_str()), nullptr) << "characters past the field's are not the MAC's";
    EXPECT_EQ(book.confirmed("A"), nullptr);
    book.sessionFormed(nullptr, 2, id);
    EXPECT_NE(book.confirmed(""), nullptr);
    EXPECT_EQ(book.size(), 2u);
}

// Any host may name any MAC. One that knows an unkeyed hash (FNV-1a here, the usual choice)
// picks MACs that share a home place in the index, so that every lookup walks their run.
// Such MACs cost a lookup no more than counted ones, in index places looked at.
std::vector<std::string> macsSharingAnFnvHome(std::size_t count, std::uint64_t mask) {
    std::vector<std::string> macs;
    for (std::uint32_t k = 0; macs.size() < count; ++k) {
        char mac[16];
        std::snprintf(mac, sizeof(mac), "ACCF23%06X", k);
        std::uint64_t h = 1469598103934665603ull;
        for (const char* c = mac; *c != '\0'; ++c) {
            h ^= static_cast<unsigned char>(*c);
            h *= 1099511628211ull;
        }
        if ((h & mask) == 0) macs.push_back(mac);
    }
    return macs;
}

TEST(LanIdentityBookIndexTest, MacsAimedAtOneHomeCostALookupAtMostTwiceWhatCountedOnesDo) {
    // 500 MACs: the index holds at least twice as many places, 1,024 (and 64, 128, ... on the
    // way, which the same low bits aim at too).
    constexpr std::size_t kMacs = 500;
    std::vector<std::string> counted;
    for (std::size_t k = 0; k < 2 * kMacs; ++k) counted.push_back(macOf(static_cast<int>(3 * k)));
    const std::vector<std::string> aimed = macsSharingAnFnvHome(2 * kMacs, 1023);
    // Steps per lookup: the first half heard, then rounds of datagrams naming the MACs heard
    // and questions about ones never heard (a lookup that finds nothing walks its run to the end).
    auto stepsPerLookup = [](const std::vector<std::string>& macs) {
        LanIdentityBook book;
        book.setCapacity(2048);
        book.tick(1, true);
        const lanIdentity_t id = TevLanMakeIdentity("d", "pk", 0);
        const std::size_t heard = macs.size() / 2;
        for (std::size_t i = 0; i < heard; ++i) book.heard(macs[i].c_str(), 0x0A000002u, id, true, 0);
        const std::uint64_t before = book.probeSteps();
        std::uint64_t lookups = 0;
        for (int round = 0; round < 4; ++round) {
            for (std::size_t i = 0; i < macs.size(); ++i) {
                if (i < heard) book.heard(macs[i].c_str(), 0x0A000002u, id, true, 0);
                else EXPECT_EQ(book.confirmed(macs[i].c_str()), nullptr);
                ++lookups;
            }
        }
        EXPECT_EQ(book.size(), heard);
        return static_cast<double>(book.probeSteps() - before) / static_cast<double>(lookups);
    };
    const double countedSteps = stepsPerLookup(counted);
    const double aimedSteps = stepsPerLookup(aimed);
    EXPECT_LE(aimedSteps, 2 * countedSteps) << "aimed " << aimedSteps << ", counted " << countedSteps;
    EXPECT_LE(countedSteps, 4.0) << "a lookup at most half full walks a short run";
}

}  // namespace
