// The FTC exchange of the GLIDEWIRE engine: resolved modules, connection records, the 100
// message slots, the close timer and reconnects after a connect time-out.
//
// Every message read is bounded (FTCHttpMessage); a bad or oversize message, or a body that
// is not JSON where JSON is wanted, closes that one connection and nothing else.
#include "GLIDEWIRE.h"

#include "consoleLine.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace tev {
namespace {

using Json = nlohmann::ordered_json;

std::string textOf(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// "ID": hexadecimal text; 0 when absent or not hexadecimal. A value beyond 32 bits is
// nothing: it names some module, just not one of ours, so it matches no identifier.
std::optional<std::uint32_t> txtIdentifier(const net::TxtRecord& txt)
{
    auto it = txt.find("ID");
    if (it == txt.end())
        return 0;
    std::string s = textOf(it->second);
    // from_chars in base 16 knows no 0x prefix: it would read the 0, stop at the x and report
    // success with 0. The prefix is cut first for that reason.
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)
        s = s.substr(2);
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    // Parsing stops at the first character that is not a hexadecimal digit, so "0x1Fz" still gives
    // 31. The 0 returned for text without a leading digit is accepted by
    // netServiceDidResolveAddress whatever the engine's identifier.
    return ec == std::errc() ? v : 0;
}

// A boolean text: after spaces, a sign and zeros, it begins with Y, y, T, t or 1..9.
bool txtBool(const net::TxtRecord& txt, const char* key)
{
    auto it = txt.find(key);
    if (it == txt.end())
        return false;
    const std::string s = textOf(it->second);
    // Worked cases: " +01" passes the space, the sign and the zero and is true at the 1; "000"
    // runs out of characters and is false; "no" stops at the n and is false.
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        i++;
    while (i < s.size() && s[i] == '0')
        i++;
    if (i >= s.size())
        return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A parse error comes back as a discarded value instead of an exception, so callers must test
// is_discarded or is_object before they use the result. The error pointer may be null when the
// text is not wanted.
Json parseJson(const std::vector<std::uint8_t>& body, std::string* error)
{
    try {
        return Json::parse(body.begin(), body.end());
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return Json(Json::value_t::discarded);
    }
}

std::vector<std::uint8_t> jsonBytes(const Json& j)
{
    // The replace handler matters for strings that are not valid UTF-8, such as an SSID of
    // arbitrary bytes: the default strict handler would throw here. The indent of -1 gives
    // compact, one-line output.
    const std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return {s.begin(), s.end()};
}

// All in seconds. The connect limit also applies to each reconnect; the accepted-write limit
// covers just the 202 answer.
constexpr double kReadTimeout = 100, kConnectTimeout = 5, kAcceptedWriteTimeout = 20;

}  // namespace

// A macro, not a function, so that __func__ and __LINE__ name the place of the call.
#define GW_DEBUG(...) displayDebug(__func__, __LINE__, __VA_ARGS__)

std::size_t GLIDEWIRE::busySlots() const
{
    std::size_t n = 0;
    for (const auto& s : slots_)
        n += s != nullptr;
    return n;
}

// The lowest free index becomes the client's tag, and the parser stored there is what marks the
// slot as taken. The request flag says whether the first message expected is a request or a
// response. An index is reused once its slot is reset, so a tag means a client only while that
// client's record lives.
std::optional<long> GLIDEWIRE::takeSlot(bool request)
{
    for (std::size_t i = 0; i < kMessageSlots; i++) {
        if (!slots_[i]) {
            slots_[i] = std::make_unique<FTCHttpMessage>(request);
            return long(i);
        }
    }
    return std::nullopt;
}

// Matches by object identity. The pointer leads into clients_, so it must not be used after the
// record is erased or after a callback that may erase it.
GLIDEWIRE::FTCClient* GLIDEWIRE::clientForSocket(const net::AsyncSocket& sock)
{
    for (auto& c : clients_)
        if (c.socket.get() == &sock)
            return &c;
    return nullptr;
}

GLIDEWIRE::FTCClient* GLIDEWIRE::clientForTag(long tag)
{
    for (auto& c : clients_)
        if (c.tag == tag)
            return &c;
    return nullptr;
}

void GLIDEWIRE::removeClient(const net::AsyncSocket& sock)
{
    std::erase_if(clients_, [&](const FTCClient& c) { return c.socket.get() == &sock; });
}

Bytes GLIDEWIRE::writeConfigurationBody() const
{
    Json j = Json::object();
    j["SSID"] = settings_.SSID;
    j["PASSWORD"] = settings_.PASSWORD;
    // An unset option is left out of the object altogether instead of being sent as null or empty;
    // the addresses below follow the same rule.
    if (settings_.DHCP)
        j["DHCP"] = *settings_.DHCP;
    const std::pair<const char*, const std::optional<std::string>*> addrs[] = {
        {"IP", &settings_.IP},     {"NETMASK", &settings_.NETMASK}, {"GATEWAY", &settings_.GATEWAY},
        {"DNS1", &settings_.DNS1}, {"DNS2", &settings_.DNS2}};
    for (const auto& [k, v] : addrs)
        if (*v)
            j[k] = **v;
    // The identifier goes out as a signed number: 0xFFFFFFFF is written as -1.
    j["IDENTIFIER"] = static_cast<std::int32_t>(identifier_);
    return jsonBytes(j);
}

// --- resolved module ---------------------------------------------------------------------

void GLIDEWIRE::netServiceDidResolveAddress(net::NetService& service)
{
    // Stopping and detaching come first, so this service reports nothing further to the engine
    // while its data is read.
    service.stop();
    service.setDelegate(nullptr);
    std::optional<std::string> host;
    if (!service.addresses().empty())
        host = net::sockaddrHost(service.addresses().front());
    const net::TxtRecord txt = service.txtRecord();
    const std::optional<std::uint32_t> id = txtIdentifier(txt);
    GW_DEBUG("Found address: %s, id_current: %x, id_target:%x", host.value_or("(none)").c_str(),
             id.value_or(0xFFFFFFFFu), identifier_);
    if (!host)
        return;  // nothing to connect to
    // With identifier_ 0x1F, "1F" passes, "20" is refused, and "100000000" is refused because it
    // overflows to nullopt. An absent or unreadable ID is 0 and passes.
    if (!id || (*id != 0 && *id != identifier_)) {
        GW_DEBUG("Identifier not match");
        return;
    }
    // A module found again at the same host replaces its earlier connection. The loop must end
    // right after disconnect, because onSocketDidDisconnect erases from clients_ and could
    // invalidate the iteration.
    for (auto& c : clients_) {
        if (c.host == host) {
            c.socket->disconnect();
            break;
        }
    }
    // This side speaks first on a connection it opens, so the first message to parse is a
    // response.
    const auto slot = takeSlot(false);
    if (!slot)
        return;
    FTCClient c;
    c.socket = net::AsyncSocket::create(this, loop_);
    c.tag = *slot;
    c.host = host;
    c.port = service.port();
    c.wlanUnConfigured = txtBool(txt, "wlan unconfigured");
    // The record has to be in clients_ before the connection starts: the socket callbacks look it
    // up by socket and ignore a socket they cannot find.
    clients_.push_back(c);
    GW_DEBUG("New socket client, %ld", c.tag);
    if (!c.wlanUnConfigured && delegate_)
        delegate_->onFound(c.tag, service.name(), txt);
    // A missing FTC entry counts as "T". With another value the module is recorded and reported
    // but not connected, and closeFTCClient has a branch for such an idle socket.
    const auto ftc = txt.find("FTC");
    if (ftc == txt.end() || textOf(ftc->second) == "T") {
        GW_DEBUG("Connect to: %s:%ld", host->c_str(), long(service.port()));
        c.socket->connectToHost(*host, service.port(), kConnectTimeout);
    }
    // The service may be the last reference to itself: keep it until the handler is done.
    std::shared_ptr<net::NetService> keep;
    for (auto it = services_.begin(); it != services_.end(); ++it) {
        if (it->get() == &service) {
            keep = *it;
            services_.erase(it);
            break;
        }
    }
}

// --- socket callbacks --------------------------------------------------------------------

void GLIDEWIRE::didConnectToHost(net::AsyncSocket& sock, const std::string&, std::uint16_t)
{
    GW_DEBUG("connected");
    FTCClient* c = clientForSocket(sock);
    // The request below is sent just on connections opened from here; on an accepted one (ftc set)
    // the other side sends the first request.
    if (!c || c->ftc)
        return;
    // A configured module is asked for its present configuration. One without WLAN settings is
    // sent them at once, and handleMessage takes its response as the end of that step.
    if (!c->wlanUnConfigured) {
        sock.writeData(ftcRequest("GET", "/config-read", {}, {}), net::kNoTimeout, c->tag);
    } else {
        const Bytes body = writeConfigurationBody();
        sock.writeData(ftcRequest("POST", "/config-write-uap",
                                  {{"Content-Type", "application/json"},
                                   {"Content-Length", std::to_string(body.size())}},
                                  body),
                       net::kNoTimeout, c->tag);
    }
    sock.readDataWithTimeout(net::kNoTimeout, c->tag);
}

void GLIDEWIRE::didAcceptNewSocket(net::AsyncSocket&, std::shared_ptr<net::AsyncSocket> sock)
{
    // An accepted peer speaks first, so its slot starts with a request parser. The ftc flag set
    // below later makes configFTCClient and otaFTCClient answer with a response instead of sending
    // a request.
    const auto slot = takeSlot(true);
    if (!slot) {
        // Never recorded and never read: close it rather than leave it open for good.
        sock->setDelegate(nullptr);
        sock->disconnect();
        return;
    }
    FTCClient c;
    c.socket = sock;
    c.tag = *slot;
    c.ftc = true;
    clients_.push_back(c);
    GW_DEBUG("New socket client, %ld", c.tag);
    sock->readDataWithTimeout(kReadTimeout, c.tag);
}

void GLIDEWIRE::didReadData(net::AsyncSocket& sock, const net::Bytes& data, long tag)
{
    FTCClient* c = clientForSocket(sock);
    // The tag's range is tested before it is used as an index. Data for a socket without a record,
    // for an emptied slot or with a tag that differs from the record's is dropped, and no further
    // read is queued.
    if (!c || tag < 0 || std::size_t(tag) >= kMessageSlots || !slots_[std::size_t(tag)] || c->tag != tag)
        return;
    FTCHttpMessage& msg = *slots_[std::size_t(tag)];
    if (!msg.append(data.data(), data.size())) {
        GW_DEBUG("Bad message from client %ld", tag);
        sock.disconnect();
        return;
    }
    // Until the header is complete the body length is unknown, so the next read takes whatever
    // arrives.
    if (!msg.headerComplete()) {
        sock.readDataWithTimeout(kReadTimeout, tag);
        return;
    }
    GW_DEBUG("%lu/%lu", static_cast<unsigned long>(msg.body().size()), static_cast<unsigned long>(msg.contentLength()));
    // Asks for exactly the rest of the body: with a content length of 500 and 120 bytes present,
    // the next read is for 380. A message without a body passes straight on to handleMessage.
    if (msg.contentLength() > msg.body().size()) {
        sock.readDataToLength(msg.contentLength() - msg.body().size(), kReadTimeout, tag);
        return;
    }
    handleMessage(*c, tag);
}

void GLIDEWIRE::handleMessage(FTCClient& c, long tag)
{
    auto sock = c.socket;  // the handlers below may drop the record
    FTCHttpMessage& msg = *slots_[std::size_t(tag)];
    // Responses arrive on connections opened from here. For an unconfigured module any response
    // moves the stage to 2 and ends the connection, and its contents are not examined.
    if (!msg.isRequest()) {
        if (c.wlanUnConfigured) {
            softAPStage_ = 2;
            if (delegate_)
                delegate_->onGlidewireSoftApStageChanged(2);
            sock->disconnect();
            return;
        }
        if (delegate_ && delegate_->takesConfigurations()) {
            // No error text is requested, since a body that fails to parse is discarded, fails
            // is_object and is merely not reported.
            const Json j = parseJson(msg.body(), nullptr);
            if (j.is_object() && j.contains("T") && j["T"] == "Current Configuration")
                delegate_->onFoundByFTC(tag, j);
        }
    } else {
        GW_DEBUG("URL: %s", msg.path().c_str());
        // The names are searched for anywhere in the path, so a prefix or a query string does not
        // prevent a match. Requests for other paths get no answer here, but reading continues.
        if (msg.path().find("/auth-setup") != std::string::npos || msg.path().find("/config-read") != std::string::npos) {
            sock->writeData(ftcResponse(202, {}, {}), kAcceptedWriteTimeout, tag);
            // Only a delegate that takes configurations has the body parsed; for any other
            // the message is done with the answer, and reading goes on.
            if (delegate_ && delegate_->takesConfigurations()) {
                std::string error;
                const Json j = parseJson(msg.body(), &error);
                if (j.is_discarded()) {
                    GW_DEBUG("Unpackage JSON data failed:%s", error.c_str());
                    // A malformed body ends this connection instead of leaving it unread.
                    sock->disconnect();
                    return;
                }
                delegate_->onFoundByFTC(tag, j);
            }
        }
    }
    // The delegate may have closed this client inside its callback, which frees the slot and the
    // record. From here on c and msg may dangle, so the check uses the tag and the socket copy.
    if (!slots_[std::size_t(tag)] || !clientForSocket(*sock))
        return;  // the delegate closed the client
    // A fresh parser drops the finished message. It expects a request even on connections opened
    // from here, and the read that follows may wait without limit.
    slots_[std::size_t(tag)] = std::make_unique<FTCHttpMessage>(true);
    sock->readDataWithTimeout(net::kNoTimeout, tag);
}

void GLIDEWIRE::didWriteDataWithTag(net::AsyncSocket&, long) { GW_DEBUG("Send complete!"); }

void GLIDEWIRE::willDisconnectWithError(net::AsyncSocket& sock, const std::optional<net::SocketError>& err)
{
    if (err)
        GW_DEBUG("Socket connect failed: %s, %ld", err->description.c_str(), long(err->code));
    // The code is kept on the record because onSocketDidDisconnect needs it to choose between a
    // reconnect and a final close. A close without an error stores 0.
    if (FTCClient* c = clientForSocket(sock))
        c->error = err ? long(err->code) : 0;
}

void GLIDEWIRE::onSocketDidDisconnect(net::AsyncSocket& sock)
{
    GW_DEBUG("TCP disconnect");
    // The tracked timer has nothing left to close once its socket is down. Timers for other
    // sockets are left running.
    if (closeTimer_ && closeTimerSocket_.get() == &sock) {
        loop_.cancel(closeTimer_);
        closeTimer_ = 0;
        closeTimerSocket_.reset();
    }
    FTCClient* c = clientForSocket(sock);
    if (!c)
        return;
    // A connect time-out is retried with the same socket, record, slot and tag, and the delegate
    // hears nothing. Clearing the error first keeps the old time-out from being read again at a
    // later disconnect. Host and port are needed, which didAcceptNewSocket does not set.
    if (c->error == long(net::SocketErrorCode::ConnectTimeout) && c->host && c->port) {
        c->error = 0;
        std::string error;
        if (!sock.connectToHost(*c->host, *c->port, kConnectTimeout, &error))
            GW_DEBUG("Socket re-connect failed: %s, %ld", error.c_str(), -1L);
        return;
    }
    // These values are copied because removeClient destroys the record. The extra socket reference
    // keeps sock valid through the erase. The delegate is told last, when slot and record are
    // already released, so it may call back into the engine.
    const long tag = c->tag;
    const bool failed = c->error != 0, quiet = c->wlanUnConfigured;
    auto keep = c->socket;
    if (tag >= 0 && std::size_t(tag) < kMessageSlots)
        slots_[std::size_t(tag)].reset();
    removeClient(sock);
    if (!quiet && delegate_)
        delegate_->onDisconnectFromFTC(tag, failed);
}

// --- operations on one client ------------------------------------------------------------

void GLIDEWIRE::scheduleCloseTimer(const std::shared_ptr<net::AsyncSocket>& sock, double secs)
{
    // A timer tracked before goes on, untracked.
    closeTimerSocket_ = sock;
    // The timer holds the socket weakly, so a socket that is already gone is simply skipped when
    // the timer fires.
    std::weak_ptr<net::AsyncSocket> weak = sock;
    net::EventLoop::TimerId* tracked = &closeTimer_;
    const auto id = loop_.schedule(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs)),
        [this, weak, tracked] {
            // Tracking is cleared before the close, so onSocketDidDisconnect does not cancel the
            // timer that is running now. If B was scheduled after A, A's timer still closes A but
            // leaves the tracking of B alone.
            auto s = weak.lock();
            if (s && closeTimerSocket_ == s) {
                *tracked = 0;
                closeTimerSocket_.reset();
            }
            if (s)
                closeClient(s);
        },
        this);
    closeTimer_ = id;
}

void GLIDEWIRE::closeClient(const std::shared_ptr<net::AsyncSocket>& socket)
{
    if (socket)
        socket->disconnect();
}

void GLIDEWIRE::configFTCClient(long tag, const std::optional<Json>& configuration)
{
    GW_DEBUG("Configured");
    const Bytes body = jsonBytes(configuration ? *configuration : Json::object());
    FTCClient* c = clientForTag(tag);
    if (!c)
        return;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"Connection", "close"}, {"Content-Length", std::to_string(body.size())}};
    // The side that opened the connection decides the form: an accepted peer gets a 200 response,
    // a module connected from here gets a POST. A missing configuration is sent as an empty
    // object.
    const Bytes msg = c->ftc ? ftcResponse(200, headers, body) : ftcRequest("POST", "/config-write", headers, body);
    c->socket->writeData(msg, net::kNoTimeout, tag);
    c->socket->readDataWithTimeout(net::kNoTimeout, tag);
    // The connection is closed from this side after 5 seconds if it is still open; the firmware
    // path below allows 10.
    scheduleCloseTimer(c->socket, 5);
}

void GLIDEWIRE::otaFTCClient(long tag, const Bytes& firmware)
{
    GW_DEBUG("Configured");
    FTCClient* c = clientForTag(tag);
    if (!c)
        return;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/ota-stream"}, {"Content-Length", std::to_string(firmware.size())}};
    // Answer or request by who opened the connection, as for a configuration: every slot
    // holds a request parser once a first message is through, so the slot cannot tell.
    const Bytes msg = c->ftc ? ftcResponse(200, headers, firmware) : ftcRequest("POST", "/OTA", headers, firmware);
    c->socket->writeData(msg, net::kNoTimeout, tag);
    c->socket->readDataWithTimeout(net::kNoTimeout, tag);
    scheduleCloseTimer(c->socket, 10);
}

void GLIDEWIRE::closeFTCClient(long tag)
{
    FTCClient* c = clientForTag(tag);
    GW_DEBUG("Close FTC client %ld", tag);
    if (!c)
        return;
    auto sock = c->socket;
    // A socket that is not connected, such as one recorded without connecting, has its cleanup run
    // directly. The copy in sock keeps it alive while its record is erased.
    if (sock->isConnected())
        sock->disconnect();
    else
        onSocketDidDisconnect(*sock);
    if (tag >= 0 && std::size_t(tag) < kMessageSlots)
        slots_[std::size_t(tag)].reset();
}

// Silences and closes every connection and the listener. The records go too: their sockets
// can give no callback any more, so nothing would ever release them.
void GLIDEWIRE::closeFTCServer()
{
    // Detaching before disconnecting keeps onSocketDidDisconnect from erasing records while this
    // loop walks over them, and from reporting each close to the delegate.
    for (auto& c : clients_) {
        GW_DEBUG("Close FTC clients");
        c.socket->setDelegate(nullptr);
        c.socket->disconnect();
    }
    clients_.clear();
    if (ftcServer_) {
        GW_DEBUG("Close FTC server");
        ftcServer_->setDelegate(nullptr);
        ftcServer_->disconnect();
        ftcServer_.reset();
    }
    loop_.cancel(closeTimer_);
    closeTimer_ = 0;
    closeTimerSocket_.reset();
    for (auto& s : slots_)
        s.reset();
    // The engine's strong reference to the delegate is given up last.
    delegate_.reset();
}

}  // namespace tev
