// Pulsecast: CRC-8, guide, data codes, datum and the datagram bodies.
#include "ESPDataCode.h"
#include "ESPDatumCode.h"
#include "ESPGuideCode.h"
#include "ESP_CRC8.h"
#include "PulsecastGenerator.h"
#include "provisioningError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tev;

namespace {

std::uint8_t crc8(const std::string& s)
{
    // A new calculator for each call, so no state carries over from one string to the next.
    ESP_CRC8 c;
    c.updateWithBuf(reinterpret_cast<const std::uint8_t*>(s.data()), std::ptrdiff_t(s.size()));
    return c.getValue();
}

// Bit-by-bit CRC-8/MAXIM, independent of the table.
std::uint8_t crc8Bitwise(const std::vector<std::uint8_t>& data)
{
    std::uint8_t c = 0;
    for (std::uint8_t b : data) {
        // This CRC takes the low bit first, so the register shifts right and 0x8C is the
        // polynomial 0x31 with its bits reversed.
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? std::uint8_t((c >> 1) ^ 0x8C) : std::uint8_t(c >> 1);
    }
    return c;
}

// These four bytes follow the five header values in each datum and are also part of its XOR value.
const Bytes kAddr = {192, 168, 1, 2};

}  // namespace

TEST(ESP_CRC8, CheckValuesAndCalculatorOps)
{
    // 0xA1 is the published check value of CRC-8/MAXIM for the digits 1 to 9.
    EXPECT_EQ(crc8("123456789"), 0xA1);
    EXPECT_EQ(crc8("abc"), 0x42);
    EXPECT_EQ(crc8(""), 0);
    // Each byte value is followed by a second byte from the index range, the same pair of inputs
    // that a data code's checksum covers.
    for (int v = 0; v < 256; v++)
        for (int i : {0, 4, 127})
            ASSERT_EQ(
                [&] {
                    ESP_CRC8 c;
                    c.updateWithValue(v);
                    c.updateWithValue(i);
                    return c.getValue();
                }(),
                crc8Bitwise({std::uint8_t(v), std::uint8_t(i)}));

    ESP_CRC8 c;
    const std::uint8_t buf[] = {'x', '1', '2', '3', 'y'};
    // Offset 1 and count 3 select just "123" from the buffer.
    c.updateWithBuf(buf, 1, 3);
    EXPECT_EQ(c.getValue(), crc8("123"));
    // A count of zero or below must leave the running value as it was.
    c.updateWithBuf(buf, 0);
    c.updateWithBuf(buf, -1);
    EXPECT_EQ(c.getValue(), crc8("123"));
    c.reset();
    EXPECT_EQ(c.getValue(), 0);
    c.updateWithValue(0x161);  // only the low 8 bits
    EXPECT_EQ(c.getValue(), crc8("a"));
}

TEST(ESPGuideCode, FourFixedLengths)
{
    ESPGuideCode g;
    EXPECT_EQ(g.getU16s(), (std::array<std::uint16_t, 4>{515, 514, 513, 512}));
    // Each length is printed as two bytes with the high one first: 515 is 0x0203 and gives "0x02
    // 0x03 ". The trailing space is part of the text.
    EXPECT_EQ(g.description(), "0x02 0x03 0x02 0x02 0x02 0x01 0x02 0x00 ");
}

TEST(ESPDataCode, WorkedExampleAndBands)
{
    const ESPDataCode zero(12, 0);
    // Byte 1 holds the high halves of checksum and value, byte 5 their low halves, and byte 3 the
    // index. For value 0x0C at index 0 the checksum is 0x4D, which gives 0x40 and 0xDC.
    EXPECT_EQ(zero.getBytes(), (std::array<std::uint8_t, 6>{0x00, 0x40, 0x01, 0x00, 0x00, 0xDC}));
    // Each pair of bytes is read as a 16-bit number and 40 is added: 0x0040 gives 104, 0x0100
    // gives 296 and 0x00DC gives 260.
    EXPECT_EQ(zero.getU16s(), (std::array<std::uint16_t, 3>{104, 296, 260}));
    const ESPDataCode four(0xFD, 4);
    EXPECT_EQ(four.getBytes(), (std::array<std::uint8_t, 6>{0x00, 0x7F, 0x01, 0x04, 0x00, 0x1D}));
    EXPECT_EQ(four.getU16s(), (std::array<std::uint16_t, 3>{167, 300, 69}));

    for (int v = 0; v < 256; v++)
        for (int i = 0; i < 128; i++) {
            const auto u = ESPDataCode(std::uint8_t(v), i).getU16s();
            // The outer lengths stay within 40 to 295 and the middle one within 296 to 423, so a
            // length alone tells whether it carries the index.
            ASSERT_TRUE(u[0] >= 40 && u[0] <= 295 && u[2] >= 40 && u[2] <= 295);
            ASSERT_EQ(u[1], 296 + i);
        }
}

TEST(ESPDataCode, IndexOf128IsRefused)
{
    // 127 is the last index allowed and gives a middle length of 296 + 127 = 423.
    EXPECT_NO_THROW(ESPDataCode(1, 127));
    EXPECT_THROW(ESPDataCode(1, 128), ProvisioningInputError);
    EXPECT_THROW(ESPDataCode(1, 216), ProvisioningInputError);  // 296 + 216 = 512, a guide length
    EXPECT_THROW(ESPDataCode(1, -1), ProvisioningInputError);
}

TEST(ESPDataCode, DescriptionHidesTheValue)
{
    const std::string d = ESPDataCode('s', 9).description();
    // The index may appear in the text, but the value may not: 0x73 is the code of 's'.
    EXPECT_NE(d.find("9"), std::string::npos);
    EXPECT_EQ(d.find("0x73"), std::string::npos);
    EXPECT_EQ(d.find("0x"), std::string::npos);
}

TEST(ESPDatumCode, WorkedExample)
{
    // Total length 12 is 5 header values, 4 address bytes and 3 SSID bytes, and it stays 12 when
    // the SSID is not sent. The fifth value, 0xFD, is the XOR of all the others including the SSID
    // bytes, so it does not depend on the hidden flag either.
    struct Case {
        bool hidden;
        std::vector<std::uint8_t> values;
    } cases[] = {
        {true, {12, 0, 0x42, 0xB8, 0xFD, 192, 168, 1, 2, 0x61, 0x62, 0x63}},
        {false, {12, 0, 0x42, 0xB8, 0xFD, 192, 168, 1, 2}},
    };
    for (const auto& c : cases) {
        const ESPDatumCode datum("abc", "00:11:22:33:44:55", "", kAddr, c.hidden);
        ASSERT_EQ(datum.dataCodes().size(), c.values.size());
        std::vector<std::uint16_t> expected;
        Bytes expectedBytes;
        for (std::size_t i = 0; i < c.values.size(); i++) {
            // A value's index is its position in the datum, so the same value encodes differently
            // at another place.
            const auto u = ESPDataCode(c.values[i], int(i)).getU16s();
            expected.insert(expected.end(), u.begin(), u.end());
            const auto b = ESPDataCode(c.values[i], int(i)).getBytes();
            expectedBytes.insert(expectedBytes.end(), b.begin(), b.end());
        }
        EXPECT_EQ(datum.getU16s(), expected);
        EXPECT_EQ(datum.getBytes(), expectedBytes);
        const auto u = datum.getU16s();
        EXPECT_EQ(std::vector<std::uint16_t>(u.begin(), u.begin() + 3), (std::vector<std::uint16_t>{104, 296, 260}));
        // Each code gives three lengths, so 12 to 14 belong to the fifth code, the XOR value 0xFD
        // at index 4.
        EXPECT_EQ(std::vector<std::uint16_t>(u.begin() + 12, u.begin() + 15),
                  (std::vector<std::uint16_t>{167, 300, 69}));
    }
}

TEST(ESPDatumCode, ValueTable)
{
    // Recovers the plain values from the encoded bytes: the low halves of bytes 1 and 5 in each
    // group of six. 0x7F and 0x1D give back 0xFD.
    auto values = [](const ESPDatumCode& d) {
        std::vector<int> v;
        const auto b = d.getBytes();
        for (std::size_t k = 0; k < b.size(); k += 6)
            v.push_back(((b[k + 1] & 0x0F) << 4) | (b[k + 5] & 0x0F));
        return v;
    };
    const std::string chinese = "\xe5\xae\xb6\xe9\x87\x8c";  // two characters, six bytes
    // XOR for the UTF-8 case: total length 17, password length 2, SSID checksum, and 0 for the
    // missing BSSID. The SSID counts as six bytes, not two characters. The loops below add the
    // address and the text bytes.
    std::uint8_t x = std::uint8_t(5 + 4 + 2 + 6) ^ 2 ^ crc8(chinese) ^ 0;
    for (std::uint8_t b : kAddr)
        x ^= b;
    x ^= std::uint8_t('p') ^ std::uint8_t('w');
    for (unsigned char ch : chinese)
        x ^= ch;

    // The expected rows also fix the order after the address: password bytes first, then the SSID
    // bytes if hidden.
    struct Case {
        const char* what;
        std::string ssid, bssid, pwd;
        bool hidden;
        std::vector<int> expected;
    } cases[] = {
        {"empty password", "ab", "00:11:22:33:44:55", "", false,
         {11, 0, crc8("ab"), 0xB8, 11 ^ crc8("ab") ^ 0xB8 ^ 192 ^ 168 ^ 1 ^ 2 ^ 'a' ^ 'b', 192, 168, 1, 2}},
        {"no leading zeros", "ab", "0:11:22:33:44:55", "", false,
         {11, 0, crc8("ab"), 0xB8, 11 ^ crc8("ab") ^ 0xB8 ^ 192 ^ 168 ^ 1 ^ 2 ^ 'a' ^ 'b', 192, 168, 1, 2}},
        {"missing BSSID", "", "", "k", false, {10, 1, 0, 0, 10 ^ 1 ^ 192 ^ 168 ^ 1 ^ 2 ^ 'k', 192, 168, 1, 2, 'k'}},
        {"UTF-8 SSID, hidden", chinese, "", "pw", true,
         {17, 2, crc8(chinese), 0, x, 192, 168, 1, 2, 'p', 'w', 0xe5, 0xae, 0xb6, 0xe9, 0x87, 0x8c}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(values(ESPDatumCode(c.ssid, c.bssid, c.pwd, kAddr, c.hidden)), c.expected) << c.what;

    // BSSID parts of a single hex digit must give the same checksum as their zero-padded form.
    const auto a = ESPDatumCode("s", "a:b:c:d:e:f", "", kAddr, true).getBytes();
    const auto b = ESPDatumCode("s", "0a:0b:0c:0d:0e:0f", "", kAddr, true).getBytes();
    EXPECT_EQ(a, b);
}

TEST(ESPDatumCode, LargestInputKeepsIndicesBelow128)
{
    const ESPDatumCode d(std::string(32, 'S'), "00:11:22:33:44:55", std::string(64, 'K'), kAddr, true);
    EXPECT_EQ(d.dataCodes().size(), 9u + 64 + 32);
    EXPECT_EQ(d.getU16s().back() >= 40, true);
    // The middle length of the last code: 105 codes have indices 0 to 104, and the middle one is
    // the second of its three lengths.
    EXPECT_EQ(d.getU16s()[3 * 104 + 1], 296 + 104);
}

// Two separate limits apply, the number of codes and the total length. The last case has only 9 +
// 60 = 69 codes and is refused because 200 + 60 + 9 = 269 does not fit in a byte.
TEST(ESPDatumCode, InputBeyondTheIndexRangeIsRefused)
{
    // 9 + 80 + 40 = 129 data codes in hidden mode.
    EXPECT_THROW(ESPDatumCode(std::string(40, 'S'), "", std::string(80, 'K'), kAddr, true), ProvisioningInputError);
    // The same without hidden SSID fits (89 codes, total 129).
    EXPECT_NO_THROW(ESPDatumCode(std::string(40, 'S'), "", std::string(80, 'K'), kAddr, false));
    // A total length above 255 no longer fits its byte.
    EXPECT_THROW(ESPDatumCode(std::string(200, 'S'), "", std::string(60, 'K'), kAddr, false), ProvisioningInputError);
}

TEST(ESPDatumCode, DescriptionHidesThePassword)
{
    const ESPDatumCode d("net", "", "hunter2", kAddr, true);
    const std::string text = d.description();
    // With no hex in the text, the password cannot show up as encoded bytes either.
    EXPECT_EQ(text.find("0x"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(PulsecastGenerator, BodiesAreLengthsOfDigitOne)
{
    const PulsecastGenerator gen("abc", "00:11:22:33:44:55", "", kAddr, true);
    const auto& gc = gen.getGCBytes2();
    ASSERT_EQ(gc.size(), 4u);
    const std::size_t guide[] = {515, 514, 513, 512};
    for (std::size_t k = 0; k < 4; k++) {
        EXPECT_EQ(gc[k].size(), guide[k]);
        // The information is in the size of the body alone; its content is the character '1'
        // (0x31) throughout.
        EXPECT_EQ(gc[k], Bytes(guide[k], 0x31));
    }
    const auto& dc = gen.getDCBytes2();
    // A separately built datum with the same inputs gives the expected sizes, 3 for each of its 12
    // codes.
    const auto u = ESPDatumCode("abc", "00:11:22:33:44:55", "", kAddr, true).getU16s();
    ASSERT_EQ(dc.size(), 36u);
    for (std::size_t k = 0; k < dc.size(); k++)
        EXPECT_EQ(dc[k], Bytes(u[k], 0x31)) << k;
    EXPECT_EQ(dc[0].size(), 104u);
    EXPECT_EQ(dc[1].size(), 296u);
    EXPECT_EQ(dc[2].size(), 260u);

    const PulsecastGenerator big(std::string(32, 'S'), "00:11:22:33:44:55", std::string(64, 'K'), kAddr, true);
    EXPECT_EQ(big.getDCBytes2().size(), 3u * (9 + 64 + 32));
    // 423 is the largest length a data code can have, so no data body can be mistaken for a guide
    // of 512 or more.
    for (const auto& body : big.getDCBytes2())
        EXPECT_LE(body.size(), 423u);
}
