#pragma once
// Address tests and conversions of the packet-length engine that need no socket. The
// interface-address lookups belong with the engine's sockets.
#include "ESP_ByteUtil.h"

#include <optional>
#include <string>
#include <string_view>

namespace tev {

class ESP_NetUtil {
public:
    // Exactly four "."-separated parts.
    static bool isIPv4Addr(std::string_view text);
    // 10/8, 172.16/12 or 192.168/16 by the first two parts; a missing text is not private.
    static bool isIPv4PrivateAddr(std::optional<std::string_view> text);
    // The four parts of a dotted text as 4 bytes (low 8 bits of each); nothing unless 4 parts.
    static Bytes getLocalInetAddress4ByAddr(std::string_view text);
    // Port high byte, port low byte, 0xFF, 0xFF.
    static Bytes getLocalInetAddress6ByPort(std::uint16_t port);
    // The range [offset, offset + count) of the bytes; refused when it is not inside them.
    static Bytes parseInetAddrByData(const Bytes& data, std::size_t offset, std::size_t count);
    static std::optional<std::string> descriptionInetAddr4ByData(const Bytes& data);
    static std::optional<std::string> descriptionInetAddr6ByData(const Bytes& data);
    // Split at ":", each part read as hex, one byte (low 8 bits) per part; empty text: none.
    static Bytes parseBssid2bytes(std::string_view bssid);
};

}  // namespace tev
