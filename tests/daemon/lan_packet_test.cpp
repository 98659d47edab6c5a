// Local-network packet bytes, checked against literal byte strings (never against our encoder).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKHelpers.h"
#include "tool/localPacket.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Spaces are skipped between bytes, so the literals can be grouped by field. Digits must come in
// whole pairs: p moves two characters at a time and would step over the terminator after a lone
// digit. An empty text gives an empty vector.
Bytes hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') { ++p; continue; }
        out.push_back(static_cast<unsigned char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

TEST(LanPacketTest, VarLenTable) {
    // Each byte holds seven bits, lowest group first, with the top bit set while more bytes
    // follow. 203 is 1 * 128 + 75, so it is written as 75 with the top bit (CB), then 01. Most of
    // the values stand on either side of a change in length, such as 127 and 128.
    const struct { uint32_t value; const char* bytes; } cases[] = {
        {3, "03"}, {127, "7F"}, {128, "80 01"}, {203, "CB 01"}, {16383, "FF 7F"},
        {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"},
    };
    for (const auto& c : cases) {
        Bytes want = hex(c.bytes);
        unsigned char buf[8] = {};
        int n = TevWifiSDKEncodeVarLen(c.value, buf);
        EXPECT_EQ(Bytes(buf, buf + n), want) << c.value;
        // Length and value are read from the literal bytes, not from buf, so an encoder and a
        // decoder sharing one mistake cannot agree their way through.
        EXPECT_EQ(TevWifiSDKGetVarLenBytes(want.data()), static_cast<int>(want.size())) << c.value;
        EXPECT_EQ(TevWifiSDKDecodeVarLen(want.data()), c.value) << c.value;
    }
    unsigned char buf[8];
    EXPECT_EQ(TevWifiSDKEncodeVarLen(268435456u, buf), 0) << "five bytes are never written";
    // Four bytes in a row ask for another. The result 5 therefore marks a malformed length and
    // must not be used as a count of bytes to skip.
    const Bytes fifth = hex("FF FF FF FF 01");
    EXPECT_EQ(TevWifiSDKGetVarLenBytes(fifth.data()), 5) << "a fourth byte with its top bit set is malformed";
    EXPECT_EQ(TevWifiSDKGetVarLenBytes(nullptr), 0);
    // With only two bytes in view, both asking for more, the bounded form answers 0: wait for more
    // bytes. That differs from the 5 which rejects the stream.
    EXPECT_EQ(TevWifiSDKGetVarLenBytesBounded(fifth.data(), 2), 0) << "not complete yet";
}

TEST(LanPacketTest, HeaderBytes) {
    // A head is a four-byte version, the variable length, a flag byte and a two-byte command, high
    // byte first. The length counts flag, command and payload: 200 bytes of payload give 203,
    // written CB 01, and a head of 4 + 2 + 1 + 2 = 9 bytes. A payload of 16381 is the first to
    // need a third length byte.
    const struct { uint16_t cmd; size_t payload; const char* head; int headLen; } cases[] = {
        {LanCmdDiscoverReq, 0, "00 00 00 03 03 00 00 03", 8},
        {LanCmdKeepAliveReq, 0, "00 00 00 03 03 00 00 15", 8},
        {LanCmdTransBusiness, 200, "00 00 00 03 CB 01 00 00 90", 9},
        {LanCmdTransBusiness, 16381, "00 00 00 03 80 80 01 00 00 90", 10},
    };
    for (const auto& c : cases) {
        // headLen starts at 0 because packing fills it in; the caller's struct is changed as well
        // as the buffer.
        packetHead_t head{3, static_cast<uint32_t>(c.payload + 3), 0, c.cmd, 0};
        unsigned char buf[16] = {};
        int n = TevWifiSDKPackHead(&head, buf);
        EXPECT_EQ(n, c.headLen);
        EXPECT_EQ(head.headLen, c.headLen);
        EXPECT_EQ(Bytes(buf, buf + n), hex(c.head)) << c.cmd;

        // The packet is rebuilt from the literal head plus filler, so parsing is tested apart from
        // packing.
        Bytes wire = hex(c.head);
        wire.resize(wire.size() + c.payload, 0xAB);
        packetHead_t parsed = TevWifiSDKParseHead(wire.data(), wire.size());
        EXPECT_EQ(parsed.version, 3u);
        EXPECT_EQ(parsed.len, c.payload + 3);
        EXPECT_EQ(parsed.flag, 0);
        EXPECT_EQ(parsed.cmd, c.cmd);
        EXPECT_EQ(parsed.headLen, c.headLen);
        lanPacketView_t view;
        ASSERT_TRUE(TevWifiSDKViewPacket(wire.data(), wire.size(), &view));
        EXPECT_EQ(view.payloadLen, c.payload);
        // One byte less cuts the payload where there is one. In the two commands without payload
        // it cuts the head itself, and the view must fail there too.
        EXPECT_FALSE(TevWifiSDKViewPacket(wire.data(), wire.size() - 1, &view)) << "payload past the bytes";
    }
    packetHead_t none{3, 0, 0, 0, 0};
    unsigned char buf[16];
    EXPECT_EQ(TevWifiSDKPackHead(&none, buf), 4) << "len below 1 writes only the version";
}

TEST(LanPacketTest, ParseHeadRefusesShortOrMalformed) {
    // In order: nothing at all, a version alone, a command missing its second byte, a length that
    // runs past four bytes, and a length that breaks off while asking for more. A headLen of -1 is
    // how the parser reports each of them.
    const char* cases[] = {"", "00 00 00 03", "00 00 00 03 03 00 00", "00 00 00 03 FF FF FF FF 01 00 00 90",
                           "00 00 00 03 80"};
    for (const char* c : cases) {
        Bytes b = hex(c);
        EXPECT_EQ(TevWifiSDKParseHead(b.data(), b.size()).headLen, -1) << c;
    }
    // All eight bytes of the head are present, so the refusal comes from the value 2 alone: it
    // cannot cover flag and command, and taking 3 from it for the payload would go below zero.
    Bytes lenTwo = hex("00 00 00 03 02 00 00 03");
    lanPacketView_t view;
    EXPECT_FALSE(TevWifiSDKViewPacket(lenTwo.data(), lenTwo.size(), &view)) << "len below 3";
}

TEST(LanPacketTest, DaemonPackets) {
    const struct { const char* name; Bytes packet; const char* want; } cases[] = {
        {"login passcode ABCD", {}, "00 00 00 03 09 00 00 08 00 04 41 42 43 44"},
        {"status query", {}, "00 00 00 03 04 00 00 90 02"},
        {"status query sn 0x01020304", {}, "00 00 00 03 08 00 00 93 01 02 03 04 02"},
    };
    // Results are matched to the table by position, so built must keep the order of cases. The
    // login length 9 is 3 for flag and command, 2 for the passcode's length and 4 for its
    // characters. A serial number adds four bytes, high byte first, and changes the command from
    // 90 to 93.
    Bytes login, query, querySN;
    TevWifiSDKBuildLoginReq("ABCD", login);
    TevWifiSDKBuildStatusQuery(false, 0, query);
    TevWifiSDKBuildStatusQuery(true, 0x01020304, querySN);
    const Bytes* built[] = {&login, &query, &querySN};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*built[i], hex(cases[i].want)) << cases[i].name;
}

TEST(LanPacketTest, DeviceRecord) {
    // did "D1", MAC text, firmware "V1.0", productKey "pk", attributes ending in 1
    Bytes text = hex("00 02 44 31  00 0C 61 63 63 66 32 33 30 31 30 32 30 33  00 04 56 31 2E 30  00 02 70 6B"
                     "  00 00 00 00 00 00 00 01");
    deviceInfo_t d;
    uint32_t v = 0;
    ASSERT_EQ(TevWifiSDKParseDeviceRecord(text.data(), text.size(), &d, &v), LanRecordOK);
    EXPECT_STREQ(d.did, "D1");
    // The record carries the MAC in lower case; the parser raises it, so the text form and the
    // six-byte binary form below end as the same string.
    EXPECT_STREQ(d.mac, "ACCF23010203");
    EXPECT_STREQ(d.firmwareVersion, "V1.0");
    EXPECT_STREQ(d.productKey, "pk");
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(d.status, 1);
    // binary MAC of six bytes, empty did
    Bytes bin = hex("00 00  00 06 AC CF 23 01 02 03  00 00  00 00  00 00 00 00 00 00 00 00");
    ASSERT_EQ(TevWifiSDKParseDeviceRecord(bin.data(), bin.size(), &d, &v), LanRecordOK);
    EXPECT_STREQ(d.mac, "ACCF23010203");
    EXPECT_EQ(d.type, 0);

    // The first four give a length over the field's limit with no data behind it, and still expect
    // the field's own error: the limit is checked before the remaining bytes. A did length of 5 is
    // within the limit, so with two bytes left it counts as short.
    const struct { const char* name; Bytes bytes; lanRecordResult_t want; } bad[] = {
        {"did 23", hex("00 17"), LanRecordDidLength},
        {"mac 17", hex("00 00 00 11"), LanRecordMacLength},
        {"firmware 37", hex("00 00 00 00 00 25"), LanRecordFirmwareLength},
        {"productKey 33", hex("00 00 00 00 00 00 00 21"), LanRecordProductKeyLength},
        {"did past end", hex("00 05 41 42"), LanRecordShort},
        {"no attributes", hex("00 00 00 00 00 00 00 00 00 00 00"), LanRecordShort},
        {"empty", Bytes{}, LanRecordShort},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(TevWifiSDKParseDeviceRecord(c.bytes.data(), c.bytes.size(), &d, &v), c.want) << c.name;
    }
    // The longest did accepted, one below the refused 23. The 14 zero bytes after it are three
    // empty strings and eight bytes of attributes.
    Bytes did22 = hex("00 16");
    did22.resize(2 + 22, 'x');
    Bytes rest = hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    did22.insert(did22.end(), rest.begin(), rest.end());
    EXPECT_EQ(TevWifiSDKParseDeviceRecord(did22.data(), did22.size(), &d, &v), LanRecordOK);
    EXPECT_EQ(std::strlen(d.did), 22u);
}

TEST(LanPacketTest, NoticesAndLogRecord) {
    // A notice orders its fields MAC, productKey, did, unlike the device record, which starts with
    // the did.
    Bytes notify = hex("00 0C 61 63 63 66 32 33 30 31 30 32 30 33  00 02 70 6B  00 02 44 31");
    deviceInfo_t d;
    uint32_t v;
    ASSERT_EQ(TevWifiSDKParseConfigNotify(notify.data(), notify.size(), &d, &v), LanRecordOK);
    EXPECT_STREQ(d.mac, "ACCF23010203");
    EXPECT_STREQ(d.productKey, "pk");
    EXPECT_STREQ(d.did, "D1");
    // The did still claims two bytes but has one left.
    notify.pop_back();
    EXPECT_EQ(TevWifiSDKParseConfigNotify(notify.data(), notify.size(), &d, &v), LanRecordShort);

    // Whatever follows the productKey is the log text; it has no length of its own, so logLen
    // comes from the bytes left over.
    Bytes log = hex("00 02 44 31  00 0C 61 63 63 66 32 33 30 31 30 32 30 33  00 02 70 6B  68 69");
    lanTransLog_t t;
    ASSERT_EQ(TevWifiSDKParseTransLog(log.data(), log.size(), &t, &v), LanRecordOK);
    EXPECT_STREQ(t.info.mac, "accf23010203") << "module logs keep the MAC as it comes";
    ASSERT_EQ(t.logLen, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.log), 2), "hi");
}

TEST(LanPacketTest, HardwareRecord) {
    // Six fields of exactly eight bytes, padded with zeros, come before two length-prefixed
    // strings. WH010000 fills its field with no room for a terminator, so the parser has to supply
    // one for the string comparison to hold.
    Bytes hw;
    for (const char* t : {"WH010000", "WS020000", "MH03", "MS04", "BP05", "FID06"}) {
        Bytes f(8, 0);
        std::memcpy(f.data(), t, std::strlen(t));
        hw.insert(hw.end(), f.begin(), f.end());
    }
    Bytes tail = hex("00 03 31 2E 32  00 02 70 6B");
    hw.insert(hw.end(), tail.begin(), tail.end());
    lanHardwareInfo_t info;
    ASSERT_TRUE(TevWifiSDKParseHardwareInfo(hw.data(), hw.size(), &info));
    EXPECT_STREQ(info.wifiHardVersion, "WH010000");
    EXPECT_STREQ(info.mcuHardVersion, "MH03");
    EXPECT_STREQ(info.wifiFirmwareId, "FID06");
    EXPECT_STREQ(info.wifiFirmwareVer, "1.2");
    EXPECT_STREQ(info.productKey, "pk");
    hw.pop_back();
    EXPECT_FALSE(TevWifiSDKParseHardwareInfo(hw.data(), hw.size(), &info)) << "productKey past the end";
}

TEST(LanPacketTest, PasscodeAnswer) {
    // The byte after the passcode decides the result: 0 or no byte at all is success, anything
    // else is refused.
    const struct { const char* name; const char* bytes; int code; const char* passcode; } cases[] = {
        {"length 8 then 0", "00 08 41 42 43 44 45 46 47 48 00", 0, "ABCDEFGH"},
        {"length 8, nothing after", "00 08 41 42 43 44 45 46 47 48", 0, "ABCDEFGH"},
        {"length 0", "00 00", TEV_SDK_DEVICE_PASSCODE_INVALID, ""},
        {"non-zero after", "00 02 41 42 07", TEV_SDK_DEVICE_PASSCODE_INVALID, ""},
        {"length past end", "00 09 41 42", TEV_SDK_DEVICE_PASSCODE_INVALID, ""},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        // Left unset on purpose of the check: a refused answer must still write an empty string,
        // even when, as with 07, the passcode itself was readable.
        char pass[33];
        EXPECT_EQ(TevWifiSDKParsePasscodeResp(b.data(), b.size(), pass), c.code) << c.name;
        EXPECT_STREQ(pass, c.passcode) << c.name;
    }
}

TEST(LanHelpersTest, Base64Rfc4648Vectors) {
    // One to six characters cover each padding case twice. Both directions allocate their result,
    // and the caller releases it with free.
    const struct { const char* plain; const char* coded; } cases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(TevWifiSDKBase64Encode(static_cast<int>(std::strlen(c.plain)),
                                         reinterpret_cast<const unsigned char*>(c.plain), &text), 0);
        EXPECT_STREQ(text, c.coded);
        std::free(text);
        int len = 0;
        unsigned char* bytes = nullptr;
        ASSERT_EQ(TevWifiSDKBase64Decode(c.coded, &len, &bytes), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), len), c.plain);
        std::free(bytes);
    }
    // A non-null start value shows that a failed call resets the pointer; the same goes for len
    // and bytes below.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(TevWifiSDKBase64Encode(0, reinterpret_cast<const unsigned char*>("x"), &text), -1);
    EXPECT_EQ(text, nullptr);
    int len = 7;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(TevWifiSDKBase64Decode("Zm9vY", &len, &bytes), -1) << "5 characters";
    EXPECT_EQ(len, 0);
    EXPECT_EQ(bytes, nullptr);
    ASSERT_EQ(TevWifiSDKBase64Decode("Zg==Zm9v", &len, &bytes), 0) << "groups after padding are ignored";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), len), "f");
    std::free(bytes);
    ASSERT_EQ(TevWifiSDKBase64Decode("Zm!v", &len, &bytes), 0) << "outside the alphabet decodes as 63";
    ASSERT_EQ(len, 3);
    EXPECT_EQ(bytes[2], 0xEF);  // '!' as 63, 'v' as 47: (63 << 6 | 47) & 0xFF
    std::free(bytes);
}

TEST(LanHelpersTest, Md5Rfc1321Vectors) {
    // The 80-character input is longer than one 64-byte MD5 block, so it exercises the carry from
    // block to block. Empty input is valid here, while the Base64 encoder refuses it.
    const struct { const char* in; const char* hex; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // 32 lower-case digits and the terminator.
        char out[33];
        TevWifiSDKMD5Hex(reinterpret_cast<const unsigned char*>(c.in), static_cast<int>(std::strlen(c.in)), out);
        EXPECT_STREQ(out, c.hex) << c.in;
    }
}

}  // namespace
