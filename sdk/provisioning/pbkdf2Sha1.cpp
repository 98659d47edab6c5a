/*
 * Derives key bytes from a passphrase and a salt by stacking SHA-1, HMAC and PBKDF2. pbkdf2Sha1
 * takes one 20-byte block at a time from pbkdf2Sha1F, whose first HMAC runs through hmacSha1Vector
 * and whose further rounds reuse key states that hmacSha1Prepare absorbed once. A Sha1Context goes
 * through sha1Init, then updates, then sha1Final, which wipes it, so it needs a new init or a
 * copied state before it can hash again.
 */
#include "pbkdf2Sha1.h"

#include <cstring>

namespace tev {
namespace {

inline std::uint32_t rol(std::uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

inline std::uint32_t loadBe32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Secrets pass through these buffers; a plain memset may be dropped as a dead store.
void wipe(void* p, std::size_t n)
{
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

}  // namespace

void sha1Init(Sha1Context* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count[0] = context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void sha1Transform(std::uint32_t state[5], const std::uint8_t buffer[64])
{
    // 16-word rolling schedule; four plain rounds loops so the compiler can unroll them.
    std::uint32_t w[16];
    for (int t = 0; t < 16; t++)
        w[t] = loadBe32(buffer + 4 * t);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Has to be called once per t in rising order, because from 16 on each new word overwrites the
    // oldest one. For t = 16 it mixes slots 13, 8, 2 and 0 and stores the result in slot 0.
    auto schedule = [&w](int t) {
        if (t < 16)
            return w[t];
        const std::uint32_t v = rol(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        w[t & 15] = v;
        return v;
    };
    auto step = [&](std::uint32_t f, std::uint32_t k, std::uint32_t wt) {
        const std::uint32_t tmp = rol(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    };
    for (int t = 0; t < 20; t++)
        step((b & c) | (~b & d), 0x5A827999, schedule(t));
    for (int t = 20; t < 40; t++)
        step(b ^ c ^ d, 0x6ED9EBA1, schedule(t));
    for (int t = 40; t < 60; t++)
        step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, schedule(t));
    for (int t = 60; t < 80; t++)
        step(b ^ c ^ d, 0xCA62C1D6, schedule(t));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void sha1Update(Sha1Context* context, const std::uint8_t* data, std::size_t len)
{
    if (len == 0)
        return;  // data may be null for an empty element
    // Bytes already waiting in the buffer. The low word is enough, since 2^32 bits is a whole
    // number of 64-byte blocks.
    std::size_t j = (context->count[0] >> 3) & 63;
    // The bit count is 64 bits wide in two words; carry into the high word.
    std::uint64_t bits = (std::uint64_t(context->count[1]) << 32 | context->count[0]) + (std::uint64_t(len) << 3);
    context->count[0] = std::uint32_t(bits);
    context->count[1] = std::uint32_t(bits >> 32);

    std::size_t i = 0;
    // With 60 bytes waiting and 100 arriving, i = 4 fills the block, the loop hashes data[4..67]
    // straight from the input, and the last 32 bytes go to the start of the buffer.
    if (j + len > 63) {
        i = 64 - j;
        std::memcpy(context->buffer + j, data, i);
        sha1Transform(context->state, context->buffer);
        for (; i + 63 < len; i += 64)
            sha1Transform(context->state, data + i);
        j = 0;
    }
    if (len > i)
        std::memcpy(context->buffer + j, data + i, len - i);
}

void sha1Final(std::uint8_t digest[20], Sha1Context* context)
{
    // The length is saved high word first before any padding, because the padding updates below
    // advance the count themselves.
    std::uint8_t finalcount[8];
    for (int i = 0; i < 8; i++)
        finalcount[i] = std::uint8_t(context->count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8));
    // 0x80, then zeros up to 56 bytes mod 64, then the bit count: one update, not one per byte.
    std::uint8_t pad[64] = {0x80};
    const std::size_t used = (context->count[0] >> 3) & 63;
    // Leaves exactly 8 bytes free for the length. With 55 bytes used, one padding byte reaches 56;
    // with 56 used, 64 bytes fill this block and the first 56 of the next.
    sha1Update(context, pad, used < 56 ? 56 - used : 120 - used);
    sha1Update(context, finalcount, 8);
    for (int i = 0; i < 20; i++)
        digest[i] = std::uint8_t(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    wipe(context, sizeof *context);
}

int sha1Vector(std::size_t num_elem, const std::uint8_t* addr[], const std::size_t* len, std::uint8_t* mac)
{
    Sha1Context ctx;
    sha1Init(&ctx);
    for (std::size_t i = 0; i < num_elem; i++)
        sha1Update(&ctx, addr[i], len[i]);
    sha1Final(mac, &ctx);
    return 0;
}

int hmacSha1Vector(const std::uint8_t* key, std::size_t key_len, std::size_t num_elem,
                   const std::uint8_t* addr[], const std::size_t* len, std::uint8_t* mac)
{
    // The inner hash takes the key block plus the elements: six slots in all.
    if (num_elem > 5)
        return -1;

    std::uint8_t tk[20];
    // HMAC keys longer than a SHA-1 block are replaced by their 20-byte digest; shorter ones are
    // zero-filled to 64 bytes below.
    if (key_len > 64) {
        sha1Vector(1, &key, &key_len, tk);
        key = tk;
        key_len = 20;
    }

    std::uint8_t k_pad[64];
    const std::uint8_t* _addr[6];
    std::size_t _len[6];

    std::memset(k_pad, 0, sizeof k_pad);
    if (key_len)
        std::memcpy(k_pad, key, key_len);
    for (auto& b : k_pad)
        b ^= 0x36;
    _addr[0] = k_pad;
    _len[0] = 64;
    for (std::size_t i = 0; i < num_elem; i++) {
        _addr[i + 1] = addr[i];
        _len[i + 1] = len[i];
    }
    sha1Vector(1 + num_elem, _addr, _len, mac);

    std::memset(k_pad, 0, sizeof k_pad);
    if (key_len)
        std::memcpy(k_pad, key, key_len);
    for (auto& b : k_pad)
        b ^= 0x5c;
    _addr[0] = k_pad;
    _len[0] = 64;
    _addr[1] = mac;
    _len[1] = 20;
    // mac is input and output here, which works because sha1Vector absorbs all elements before
    // sha1Final writes the digest.
    sha1Vector(2, _addr, _len, mac);

    wipe(k_pad, sizeof k_pad);
    wipe(tk, sizeof tk);
    return 0;
}

int hmacSha1(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
             std::size_t data_len, std::uint8_t* mac)
{
    return hmacSha1Vector(key, key_len, 1, &data, &data_len, mac);
}

namespace {

// HMAC with the key blocks already absorbed: Uj = H(opad || H(ipad || Uj-1)). Same
// result as hmacSha1(), at half the compressions, which matters over 2 x 4096 rounds.
struct HmacSha1Key {
    Sha1Context inner, outer;
};

// Absorbs the inner and outer key blocks, one compression each, so that every later HMAC under
// this key starts from a copy of these two states.
void hmacSha1Prepare(HmacSha1Key* k, const std::uint8_t* key, std::size_t key_len)
{
    std::uint8_t tk[20];
    if (key_len > 64) {
        sha1Vector(1, &key, &key_len, tk);
        key = tk;
        key_len = 20;
    }
    std::uint8_t pad[64];
    std::memset(pad, 0, sizeof pad);
    if (key_len)
        std::memcpy(pad, key, key_len);
    for (auto& b : pad)
        b ^= 0x36;
    sha1Init(&k->inner);
    sha1Update(&k->inner, pad, 64);
    // Turns the inner pad into the outer one without the key: the XOR cancels 0x36 and applies
    // 0x5c, so a zero key byte goes from 0x36 to 0x5c.
    for (auto& b : pad)
        b ^= 0x36 ^ 0x5c;
    sha1Init(&k->outer);
    sha1Update(&k->outer, pad, 64);
    wipe(pad, sizeof pad);
    wipe(tk, sizeof tk);
}

// Works on a copy of each state, leaving k reusable although sha1Final wipes its context. data may
// be the same buffer as mac, as in pbkdf2Sha1F, since it is fully absorbed before mac is written.
void hmacSha1Prepared(const HmacSha1Key& k, const std::uint8_t* data, std::size_t len, std::uint8_t mac[20])
{
    Sha1Context ctx = k.inner;
    sha1Update(&ctx, data, len);
    sha1Final(mac, &ctx);
    ctx = k.outer;
    sha1Update(&ctx, mac, 20);
    sha1Final(mac, &ctx);
}

int pbkdf2Sha1F(const char* passphrase, const std::uint8_t* ssid, std::size_t ssid_len, int iterations,
                std::uint32_t count, std::uint8_t* digest)
{
    std::uint8_t tmp[20];
    const std::size_t passphrase_len = std::strlen(passphrase);
    const auto* pass = reinterpret_cast<const std::uint8_t*>(passphrase);
    // The block number is appended to the salt big-endian, so block 1 adds the bytes 00 00 00 01.
    std::uint8_t count_buf[4] = {std::uint8_t(count >> 24), std::uint8_t(count >> 16), std::uint8_t(count >> 8),
                                 std::uint8_t(count)};
    const std::uint8_t* addr[2] = {ssid, count_buf};
    std::size_t len[2] = {ssid_len, 4};

    // U1 = PRF(P, S || INT(i)); Uj = PRF(P, Uj-1); F = U1 ^ ... ^ Uc
    if (hmacSha1Vector(pass, passphrase_len, 2, addr, len, tmp))
        return -1;
    std::memcpy(digest, tmp, 20);
    HmacSha1Key key;
    hmacSha1Prepare(&key, pass, passphrase_len);
    // U1 above already counts as the first iteration, so 4096 iterations make 4095 passes here,
    // and a count of 1 or less yields U1 alone.
    for (int i = 1; i < iterations; i++) {
        hmacSha1Prepared(key, tmp, 20, tmp);
        for (int j = 0; j < 20; j++)
            digest[j] ^= tmp[j];
    }
    wipe(&key, sizeof key);
    wipe(tmp, sizeof tmp);
    return 0;
}

}  // namespace

void pbkdf2Sha1(const char* passphrase, const std::uint8_t* ssid, std::size_t ssid_len, int iterations,
                std::uint8_t* buf, std::size_t buflen)
{
    std::uint32_t count = 0;
    std::uint8_t digest[20];
    std::uint8_t* pos = buf;
    std::size_t left = buflen;
    // Block numbers start at 1 and the last block is cut to fit: 32 bytes take all 20 of block 1
    // and the first 12 of block 2. A zero buflen writes nothing.
    while (left > 0) {
        count++;
        if (pbkdf2Sha1F(passphrase, ssid, ssid_len, iterations, count, digest))
            break;
        std::size_t plen = left > 20 ? 20 : left;
        std::memcpy(pos, digest, plen);
        pos += plen;
        left -= plen;
    }
    wipe(digest, sizeof digest);
}

}  // namespace tev
