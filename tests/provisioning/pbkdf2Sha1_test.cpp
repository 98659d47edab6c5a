// The WPA key derivation against published vectors and against OpenSSL.
#include "pbkdf2Sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tev;

namespace {

// Two digits per byte, high half first, so 0x0c becomes "0c" and keeps its zero. Comparing digests
// as text makes a failure readable.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A view into the string, not a copy. For a temporary, as in u8("home"), it is valid only until
// the end of the full expression, so it may be passed to a call but not kept.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The passphrase goes in as a C string and ends at its first NUL, while the salt has an explicit
// length and may hold any bytes.
std::string derive(const std::string& pass, const std::string& salt, int iterations, std::size_t len)
{
    std::vector<std::uint8_t> out(len);
    pbkdf2Sha1(pass.c_str(), u8(salt), salt.size(), iterations, out.data(), len);
    return hex(out.data(), len);
}

// The length counts bytes of derived key, so the expected text has twice as many digits.
struct Vector {
    const char* source;
    std::string passphrase, salt;
    int iterations;
    std::size_t length;
    const char* expected;
};

}  // namespace

TEST(Pbkdf2Sha1, PublishedVectors)
{
    // PBKDF2 joins 20-byte SHA-1 blocks and cuts the last one. A length of 20 needs one whole
    // block, 25 needs 20 + 5 and 32 needs 20 + 12, so both whole and cut blocks are covered.
    const Vector cases[] = {
        {"802.11i H.4 #1", "password", "IEEE", 4096, 32,
         "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
        {"802.11i H.4 #2", "ThisIsAPassword", "ThisIsASSID", 4096, 32,
         "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
        {"802.11i H.4 #3", std::string(32, 'a'), std::string(32, 'Z'), 4096, 32,
         "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
        {"RFC 6070 #1", "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"RFC 6070 #2", "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"RFC 6070 #3", "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"RFC 6070 #5", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        // #4 (16777216 iterations) is left out for time; #6 has a NUL inside the passphrase,
        // which a NUL-terminated passphrase cannot carry.
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive(c.passphrase, c.salt, c.iterations, c.length), c.expected) << c.source;
}

TEST(Pbkdf2Sha1, MatchesOpenSslForRandomInputs)
{
    // A fixed seed gives the same inputs in each run, so the round number in a failure message is
    // enough to reproduce it.
    std::mt19937 rng(20160805);
    for (int round = 0; round < 40; round++) {
        // Printable passphrases (0..80 bytes, over the 64-byte HMAC block), any salt bytes.
        std::string pass(rng() % 81, ' '), salt(rng() % 40, '\0');
        // 0x21 + 0..93 stays within 0x21..0x7E. A NUL must not occur: our side would stop at it,
        // while OpenSSL is given the full size.
        for (auto& ch : pass)
            ch = char(0x21 + rng() % 94);
        for (auto& ch : salt)
            ch = char(rng() & 0xFF);
        const int iterations = 1 + int(rng() % 300);
        // 1 to 70 bytes, so up to four blocks: 70 is three whole ones and 10 bytes of the fourth.
        const std::size_t len = 1 + rng() % 70;

        std::vector<std::uint8_t> ours(len), theirs(len);
        pbkdf2Sha1(pass.c_str(), u8(salt), salt.size(), iterations, ours.data(), len);
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(pass.data(), int(pass.size()), u8(salt), int(salt.size()), iterations,
                                            int(len), theirs.data()));
        EXPECT_EQ(hex(ours.data(), len), hex(theirs.data(), len)) << "round " << round;
    }
}

TEST(Pbkdf2Sha1, WpaKeyOfEmptyPassphraseMatchesOpenSsl)
{
    std::uint8_t ours[32], theirs[32];
    // An empty passphrase means an HMAC key of length zero, which must still derive a full 32-byte
    // key.
    pbkdf2Sha1("", u8("home"), 4, 4096, ours, 32);
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1("", 0, u8("home"), 4, 4096, 32, theirs));
    EXPECT_EQ(hex(ours, 32), hex(theirs, 32));
}

TEST(Sha1, VectorMatchesOpenSslAcrossBlockBoundaries)
{
    std::mt19937 rng(7);
    // SHA-1 padding adds at least 9 bytes, a marker and the 8-byte length. 55 bytes still fit into
    // one 64-byte block and 56 need a second; 119 and 120 are the same edge one block later.
    for (std::size_t total : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4097u}) {
        std::vector<std::uint8_t> msg(total);
        for (auto& b : msg)
            b = std::uint8_t(rng());
        // Split the message into up to three pieces to exercise the vector form.
        const std::size_t a = total / 3, b = total / 2;
        const std::uint8_t* addr[3] = {msg.data(), msg.data() + a, msg.data() + b};
        // The lengths add up to the total: 65 splits into 21, 11 and 33. A total of 1 gives 0, 0
        // and 1, so empty pieces are covered as well.
        const std::size_t len[3] = {a, b - a, total - b};
        std::uint8_t ours[20], theirs[20];
        EXPECT_EQ(0, sha1Vector(3, addr, len, ours));
        SHA1(msg.data(), msg.size(), theirs);
        EXPECT_EQ(hex(ours, 20), hex(theirs, 20)) << total << " bytes";
    }
}

TEST(Sha1, FinalWipesTheContext)
{
    Sha1Context ctx;
    sha1Init(&ctx);
    sha1Update(&ctx, u8("secret key"), 10);
    std::uint8_t digest[20];
    sha1Final(digest, &ctx);
    Sha1Context zero;
    // memset also clears any padding bytes, which matters because the whole object is compared
    // byte by byte.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx));
    // The digest must have been written out before the wipe. SHA1 with a null output returns a
    // static buffer, which is read here at once.
    EXPECT_EQ(hex(digest, 20), hex(SHA1(u8("secret key"), 10, nullptr), 20));
}

TEST(HmacSha1Vector, MatchesOpenSslForKeysAroundTheBlockSize)
{
    const std::string msg = "the quick brown fox";
    // HMAC pads keys of up to 64 bytes with zeros and hashes longer ones first, so 64 and 65 lie
    // on either side of that choice.
    for (std::size_t keyLen : {0u, 1u, 20u, 63u, 64u, 65u, 100u}) {
        std::string key(keyLen, '\0');
        for (std::size_t i = 0; i < keyLen; i++)
            key[i] = char(i * 7 + 1);
        // The message goes in as "the " and the remaining 15 bytes, and must give the MAC that
        // OpenSSL computes over it in one piece.
        const std::uint8_t* addr[2] = {u8(msg), u8(msg) + 4};
        const std::size_t len[2] = {4, msg.size() - 4};
        std::uint8_t ours[20], theirs[20];
        unsigned theirsLen = 0;
        EXPECT_EQ(0, hmacSha1Vector(u8(key), key.size(), 2, addr, len, ours));
        HMAC(EVP_sha1(), key.data(), int(key.size()), u8(msg), msg.size(), theirs, &theirsLen);
        EXPECT_EQ(hex(ours, 20), hex(theirs, 20)) << keyLen << "-byte key";
    }
}

TEST(HmacSha1Vector, LongKeyActsAsItsDigest)
{
    // 65 bytes is the shortest key that exceeds the block and is replaced by its SHA-1 digest.
    std::uint8_t key[65];
    for (int i = 0; i < 65; i++)
        key[i] = std::uint8_t(i);
    std::uint8_t digest[20];
    SHA1(key, sizeof key, digest);
    const std::string msg = "msg";
    const std::uint8_t* addr[1] = {u8(msg)};
    const std::size_t len[1] = {msg.size()};
    std::uint8_t a[20], b[20];
    ASSERT_EQ(0, hmacSha1Vector(key, 65, 1, addr, len, a));
    ASSERT_EQ(0, hmacSha1Vector(digest, 20, 1, addr, len, b));
    EXPECT_EQ(hex(a, 20), hex(b, 20));
    // The two MACs could agree and both be wrong, so the result is also held against a fixed
    // value.
    EXPECT_EQ(hex(a, 20), "fd6e2eb5c5f10da322d1c2b373a2ad8371a7154a");
}

TEST(HmacSha1Vector, SixElementsAreRefusedAndNothingWritten)
{
    const std::uint8_t one = 1;
    const std::uint8_t* addr[6] = {&one, &one, &one, &one, &one, &one};
    const std::size_t len[6] = {1, 1, 1, 1, 1, 1};
    std::uint8_t mac[20];
    // A known fill makes a write visible: after the refusal all 20 bytes must still be 0xAB.
    std::memset(mac, 0xAB, sizeof mac);
    EXPECT_EQ(-1, hmacSha1Vector(u8("k"), 1, 6, addr, len, mac));
    for (auto b : mac)
        EXPECT_EQ(0xAB, b);
    // Five elements are accepted, so the limit lies exactly between five and six.
    EXPECT_EQ(0, hmacSha1Vector(u8("k"), 1, 5, addr, len, mac));
}

TEST(HmacSha1Vector, EmptyKeyAndEmptyElementsMayBeNull)
{
    const std::string abc = "abc";
    // A null pointer is allowed where the length is 0. The element adds nothing, so the result
    // must equal the MAC of "abc" alone, here under an empty key that is null too.
    const std::uint8_t* addr[2] = {nullptr, u8(abc)};
    const std::size_t len[2] = {0, 3};
    std::uint8_t ours[20], theirs[20];
    unsigned theirsLen = 0;
    EXPECT_EQ(0, hmacSha1Vector(nullptr, 0, 2, addr, len, ours));
    HMAC(EVP_sha1(), "", 0, u8(abc), 3, theirs, &theirsLen);
    EXPECT_EQ(hex(ours, 20), hex(theirs, 20));
}
