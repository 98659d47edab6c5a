#pragma once
// WPA2 passphrase-to-PSK derivation: PBKDF2 with HMAC-SHA1 over our own SHA-1.
// Plain functions, no state between calls; results equal the published vectors bit for bit.
#include <cstddef>
#include <cstdint>

namespace tev {

struct Sha1Context {
    std::uint32_t state[5];
    std::uint32_t count[2];  // message length in bits, low word first
    std::uint8_t buffer[64];
};

void sha1Init(Sha1Context* context);
void sha1Update(Sha1Context* context, const std::uint8_t* data, std::size_t len);
void sha1Transform(std::uint32_t state[5], const std::uint8_t buffer[64]);
// Pads, writes the digest big-endian and wipes the whole context.
void sha1Final(std::uint8_t digest[20], Sha1Context* context);

// SHA-1 of the num_elem buffers as one message. Returns 0.
int sha1Vector(std::size_t num_elem, const std::uint8_t* addr[], const std::size_t* len, std::uint8_t* mac);
// HMAC-SHA1 of the buffers as one message. Returns 0, or -1 (nothing written) above 5 elements.
int hmacSha1Vector(const std::uint8_t* key, std::size_t key_len, std::size_t num_elem,
                   const std::uint8_t* addr[], const std::size_t* len, std::uint8_t* mac);
int hmacSha1(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
             std::size_t data_len, std::uint8_t* mac);

// PBKDF2-HMAC-SHA1 of a NUL-terminated passphrase. Writes buflen bytes; stops early (rest
// unwritten) only if an HMAC call fails, which the two-element calls here never do.
void pbkdf2Sha1(const char* passphrase, const std::uint8_t* ssid, std::size_t ssid_len,
                int iterations, std::uint8_t* buf, std::size_t buflen);

}  // namespace tev
