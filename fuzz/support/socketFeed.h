#pragma once
// Feeds a fuzz input to a socket reader the way a peer would: the first byte picks the piece
// size, the rest goes into a socket pair piece by piece, then end of stream. After each piece
// the reader gets one call on its end; it returns false once it is done (closed). A reader
// still not done after the stream ended and many calls has stopped making progress: abort.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

template <class Reader>
void feedThroughSocketPair(const uint8_t* data, size_t size, Reader reader) {
    if (size < 1) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    int bufSize = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
    size_t piece = 1 + data[0] % 64 * 37;
    data += 1;
    size -= 1;
    size_t sent = 0;
    if (size == 0) shutdown(sv[0], SHUT_WR);
    bool open = true;
    for (int pass = 0; open && pass < 100000; ++pass) {
        if (sent < size) {
            size_t n = size - sent < piece ? size - sent : piece;
            ssize_t w = send(sv[0], data + sent, n, MSG_DONTWAIT);
            if (w > 0) sent += static_cast<size_t>(w);
            if (sent == size) shutdown(sv[0], SHUT_WR);
        }
        open = reader(sv[1]);
    }
    if (open) std::abort();
    close(sv[0]);
    close(sv[1]);
}
