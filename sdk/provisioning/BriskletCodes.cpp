/*
 * Builds the byte content from the SSID and key, then works out which datagram a given slot
 * carries. The result of briskletContent feeds smtlkV70Data, which puts two bytes of it in a group
 * address, while smtlkV30Slot needs only the key and a running slot counter. briskletPass joins
 * both into a list of slots. No state is kept between calls, so the caller must carry the counter
 * from one pass to the next.
 */
#include "BriskletCodes.h"

#include "pbkdf2Sha1.h"
#include "provisioningError.h"

#include <cstring>

namespace tev {
namespace {

constexpr std::size_t kPskLength = 32;
constexpr int kPskIterations = 4096;

void wipe(void* p, std::size_t n)
{
    // volatile keeps the compiler from dropping writes to memory that is not read again.
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

}  // namespace

std::vector<std::uint8_t> briskletContent(std::string_view ssid, std::string_view key)
{
    if (ssid.size() > kMaxSsidBytes)
        throw ProvisioningInputError("Brisklet: SSID of " + std::to_string(ssid.size()) + " bytes, at most 32");
    if (key.size() > kMaxKeyBytes)
        throw ProvisioningInputError("Brisklet: key of " + std::to_string(key.size()) + " bytes, at most 64");
    // The derivation reads the key as C text; a NUL inside would derive the PSK of a shorter key.
    if (key.find('\0') != std::string_view::npos)
        throw ProvisioningInputError("Brisklet: key contains a NUL byte");

    const std::size_t S = ssid.size(), K = key.size();
    std::string keyText(key);
    std::uint8_t psk[kPskLength];
    // Derived even for an empty key (then unused), as the module side expects no shortcut.
    pbkdf2Sha1(keyText.c_str(), reinterpret_cast<const std::uint8_t*>(ssid.data()), S, kPskIterations, psk,
               kPskLength);
    wipe(keyText.data(), keyText.size());

    std::vector<std::uint8_t> cont;
    // The reserve covers the longest case with its padding, so no later insert reallocates and
    // leaves an unwiped copy of the key behind.
    cont.reserve(4 + S + K + kPskLength + 1);
    cont.push_back(std::uint8_t(S));
    cont.push_back(std::uint8_t(K));
    cont.push_back(K > 0 ? std::uint8_t(kPskLength) : 0);
    cont.push_back(0);
    cont.insert(cont.end(), ssid.begin(), ssid.end());
    cont.insert(cont.end(), key.begin(), key.end());
    if (K > 0)
        cont.insert(cont.end(), psk, psk + kPskLength);
    // A 6-byte SSID and an 8-byte key give 4 + 6 + 8 + 32 = 50 bytes, already even; a 7-byte SSID
    // gives 51 and one zero is added.
    if (cont.size() % 2)
        cont.push_back(0);
    wipe(psk, sizeof psk);
    return cont;
}

std::string SmtlkV70Datagram::groupText() const
{
    return std::to_string(group[0]) + "." + std::to_string(group[1]) + "." + std::to_string(group[2]) + "." +
           std::to_string(group[3]);
}

SmtlkV70Datagram smtlkV70LeadIn() { return {{239, 48, 0, 0}, 30}; }

SmtlkV70Datagram smtlkV70Data(const std::vector<std::uint8_t>& cont, std::size_t pair)
{
    if (cont.size() > kBriskletContentCapacity || 2 * pair + 1 >= cont.size())
        throw ProvisioningInputError("SmtlkV70: pair " + std::to_string(pair) + " outside the content");
    // Content from briskletContent stays below this limit: at most 132 bytes, so the last pair is
    // 65 and its length 95.
    if (30 + pair > kSmtlkV70PayloadCapacity)
        throw ProvisioningInputError("SmtlkV70: pair " + std::to_string(pair) + " beyond the payload buffer");
    return {{239, 46, cont[2 * pair], cont[2 * pair + 1]}, 30 + pair};
}

// 200 opening slots, then five for each of the K + 9 symbols: 3 + K + 3 + 3.
std::size_t smtlkV30CycleLength(std::size_t keyLength) { return 245 + 5 * keyLength; }

std::optional<std::uint16_t> smtlkV30Slot(std::string_view key, std::uint64_t c, bool withV3x)
{
    if (!withV3x)
        return std::nullopt;
    if (key.size() > kMaxKeyBytes)
        throw ProvisioningInputError("SmtlkV30: key of " + std::to_string(key.size()) + " bytes, at most 64");
    const std::size_t K = key.size();
    const std::uint64_t i = c % smtlkV30CycleLength(K);
    if (i < 200)
        return 76;
    if (i % 5)
        return std::nullopt;
    const std::uint64_t j = (i - 200) / 5;
    if (j < 3)
        return 89;
    // For an 8-byte key, i = 215 gives j = 3, the first key byte; 'a' (97) goes out as length 173.
    // The unsigned cast keeps bytes above 127 from turning negative.
    if (j < K + 3)
        return std::uint16_t(static_cast<std::uint8_t>(key[j - 3]) + 76);
    if (j < K + 6)
        return 86;
    return std::uint16_t(K + 332);
}

std::vector<BriskletSlot> briskletPass(const std::vector<std::uint8_t>& cont, std::string_view key,
                                       std::uint64_t c, bool withV3x)
{
    if (cont.size() % 2)
        throw ProvisioningInputError("Brisklet: content of odd length");
    const std::size_t pairs = cont.size() / 2;
    std::vector<BriskletSlot> slots;
    slots.reserve(10 + pairs);
    auto add = [&](BriskletSlot::Kind kind, std::optional<SmtlkV70Datagram> v70, std::optional<std::size_t> pair) {
        slots.push_back({kind, v70, pair, c, smtlkV30Slot(key, c, withV3x)});
        c++;
    };
    for (int n = 0; n < 5; n++)
        add(BriskletSlot::Kind::LeadIn, smtlkV70LeadIn(), std::nullopt);
    for (std::size_t p = 0; p < pairs; p++)
        add(BriskletSlot::Kind::Pair, smtlkV70Data(cont, p), p);
    for (int n = 0; n < 5; n++)
        add(BriskletSlot::Kind::Tail, std::nullopt, std::nullopt);
    return slots;
}

}  // namespace tev
