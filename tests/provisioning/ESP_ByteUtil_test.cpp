// Byte and address helpers of the packet-length engine.
#include "ESP_ByteUtil.h"
#include "ESP_NetUtil.h"
#include "provisioningError.h"

#include <gtest/gtest.h>

using namespace tev;

TEST(ESP_ByteUtil, NibblesAndCombinations)
{
    // The high nibble comes first in the pair, and the combining call takes its arguments in that
    // same order, so the two undo each other.
    EXPECT_EQ(ESP_ByteUtil::splitUint8To2Bytes(0xA5), (std::pair<std::uint8_t, std::uint8_t>{0x0A, 0x05}));
    EXPECT_EQ(ESP_ByteUtil::combine2bytesToOneWithHigh(0x0A, 0x05), 0xA5);
    EXPECT_EQ(ESP_ByteUtil::combine2bytesToU16WithHigh(0x01, 0x28), 0x0128);
    // The argument is a count, not a value to encode: 3 gives three bytes of 0x31, and 0 gives
    // none.
    EXPECT_EQ(ESP_ByteUtil::genSpecBytesWithU16(3), (Bytes{0x31, 0x31, 0x31}));
    EXPECT_TRUE(ESP_ByteUtil::genSpecBytesWithU16(0).empty());
    EXPECT_EQ(ESP_ByteUtil::getBytesByNSString("\xe5\xae\xb6"), (Bytes{0xe5, 0xae, 0xb6}));
    EXPECT_EQ(ESP_ByteUtil::convertUint8toByte(0xFF), -1);
    EXPECT_EQ(ESP_ByteUtil::convertByte2Uint8(-1), 0xFF);
    // A single byte is written without a leading zero, unlike in getHexStringByData and
    // parseBssid, which use two digits per byte.
    EXPECT_EQ(ESP_ByteUtil::convertByte2HexString(0x0A), "a");
}

TEST(ESP_ByteUtil, HexTexts)
{
    // The space follows each byte, the last one included, so the text ends in a space.
    EXPECT_EQ(ESP_ByteUtil::getHexStringByData(Bytes{0x00, 0x40, 0xDC}), "0x00 0x40 0xdc ");
    EXPECT_EQ(ESP_ByteUtil::getHexStringByData(Bytes{}), "");
    const std::uint8_t b[] = {0x0A, 0xFF, 0x10};
    // With two arguments the second is the count from the start; with three it is the offset and
    // the count comes last, so (1, 2) reads 0xFF and 0x10.
    EXPECT_EQ(ESP_ByteUtil::parseBssid(b, 2), "0aff");
    EXPECT_EQ(ESP_ByteUtil::parseBssid(b, 1, 2), "ff10");
    // Parsing stops at the first character that is no hex digit, so "12g" gives 0x12, and text
    // without any digit gives 0. Nine f's exceed 32 bits and come out as 0xFFFFFFFF.
    struct {
        const char* text;
        std::uint32_t v;
    } cases[] = {{"0a", 10}, {"ff", 255}, {"FF", 255}, {"0x1f", 31}, {" 7", 7}, {"", 0}, {"zz", 0},
                 {"12g", 0x12}, {"100", 0x100}, {"fffffffff", 0xFFFFFFFFu}};
    for (const auto& c : cases)
        EXPECT_EQ(ESP_ByteUtil::intFromHexString(c.text), c.v) << c.text;
}

TEST(ESP_NetUtil, AddressTests)
{
    // The 172 range is tested at both ends: 172.16 and 172.31 are private, 172.32 below is not.
    for (const char* yes : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1"})
        EXPECT_TRUE(ESP_NetUtil::isIPv4PrivateAddr(std::string_view(yes))) << yes;
    for (const char* no : {"172.32.0.1", "192.169.0.1", "11.0.0.1", "10", ""})
        EXPECT_FALSE(ESP_NetUtil::isIPv4PrivateAddr(std::string_view(no))) << no;
    EXPECT_FALSE(ESP_NetUtil::isIPv4PrivateAddr(std::nullopt));
    EXPECT_TRUE(ESP_NetUtil::isIPv4PrivateAddr(std::string_view("266.168.0.1")));  // 266 mod 256 = 10

    EXPECT_TRUE(ESP_NetUtil::isIPv4Addr("1.2.3.4"));
    EXPECT_FALSE(ESP_NetUtil::isIPv4Addr("1.2.3"));
    EXPECT_FALSE(ESP_NetUtil::isIPv4Addr("ff02::1"));
}

TEST(ESP_NetUtil, Conversions)
{
    EXPECT_EQ(ESP_NetUtil::getLocalInetAddress4ByAddr("192.168.1.2"), (Bytes{192, 168, 1, 2}));
    // Octets above 255 are not refused but reduced modulo 256, so 256 becomes 0. A wrong number of
    // octets gives an empty result instead.
    EXPECT_EQ(ESP_NetUtil::getLocalInetAddress4ByAddr("256.1.2.3"), (Bytes{0, 1, 2, 3}));
    EXPECT_TRUE(ESP_NetUtil::getLocalInetAddress4ByAddr("1.2.3").empty());
    // The port goes high byte first, followed by two 0xFF bytes.
    EXPECT_EQ(ESP_NetUtil::getLocalInetAddress6ByPort(0x1234), (Bytes{0x12, 0x34, 0xFF, 0xFF}));
    EXPECT_EQ(ESP_NetUtil::descriptionInetAddr4ByData({192, 168, 1, 2}), "192.168.1.2");
    // Text is made only from the exact size, 4 bytes here and 16 for IPv6; other sizes give no
    // value.
    EXPECT_FALSE(ESP_NetUtil::descriptionInetAddr4ByData({1, 2, 3, 4, 5}));
    Bytes v6(16, 0);
    v6[0] = 0xfe;
    v6[1] = 0x80;
    v6[15] = 1;
    // Groups are written in full, without the "::" shortening, so comparing with a shortened
    // address as text would fail.
    EXPECT_EQ(ESP_NetUtil::descriptionInetAddr6ByData(v6), "fe80:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_FALSE(ESP_NetUtil::descriptionInetAddr6ByData(Bytes(4, 0)));
    EXPECT_EQ(ESP_NetUtil::parseInetAddrByData({1, 2, 3, 4, 5}, 1, 3), (Bytes{2, 3, 4}));
    // Offset 2 plus count 2 reaches 4, past the 3 bytes given, and throws rather than returning a
    // shorter result.
    EXPECT_THROW(ESP_NetUtil::parseInetAddrByData({1, 2, 3}, 2, 2), ProvisioningInputError);
}

TEST(ESP_NetUtil, Bssids)
{
    EXPECT_EQ(ESP_NetUtil::parseBssid2bytes("00:11:22:33:44:55"), (Bytes{0, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(ESP_NetUtil::parseBssid2bytes("a:b:c:d:e:f"), ESP_NetUtil::parseBssid2bytes("0a:0b:0c:0d:0e:0f"));
    // Neither the number of groups nor their width is enforced: two groups give two bytes, and
    // "1ff" keeps only its low byte 0xFF.
    EXPECT_EQ(ESP_NetUtil::parseBssid2bytes("1ff:AB"), (Bytes{0xFF, 0xAB}));
    EXPECT_TRUE(ESP_NetUtil::parseBssid2bytes("").empty());
}
