#include "tool/TevWorkerStop.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "clock/clock.h"
#include "tool/TevDetachedThread.h"

namespace tev::worker {
namespace {

// A socket is named by its number and its inode: once closed, the number may be another
// socket's (the client's, the application's), which a stop must never shut down.
struct Watched {
    int fd;
    dev_t dev;
    ino_t ino;
    std::uint64_t run;
};

struct Registry {
    std::mutex mu;
    std::condition_variable cv;  // a worker ended, a helper ended, a run was told to stop
    std::uint64_t run = 1;       // the run workers start in now
    std::atomic<std::uint64_t> stoppedThrough{0};
    int inFlight = 0;
    int helpers = 0;  // lookups still running for a worker, given up on or not
    std::vector<Watched> sockets;  // a handful: one or two per worker in flight
};

Registry& reg() {
    // Lives for the process: a worker abandoned by the last run may still end after main.
    static Registry* r = new Registry();
    return *r;
}

thread_local std::uint64_t tlRun = 0;  // 0: not a worker

struct Start {
    void* (*start)(void*);
    void* arg;
    std::uint64_t run;
};

void* runWorker(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    tlRun = s.run;
    void* result = s.start(s.arg);
    Registry& r = reg();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        --r.inFlight;
    }
    r.cv.notify_all();
    return result;
}

bool sameSocket(const Watched& w) {
    struct stat sb{};
    return fstat(w.fd, &sb) == 0 && sb.st_dev == w.dev && sb.st_ino == w.ino;
}

}  // namespace

int startDetached(void* (*start)(void*), void* arg) {
    Registry& r = reg();
    auto* s = new (std::nothrow) Start{start, arg, 0};
    if (s == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(r.mu);
        s->run = r.run;
        ++r.inFlight;
    }
    if (tevStartDetachedThread(runWorker, s) != 0) {
        const int e = errno;
        delete s;
        {
            std::lock_guard<std::mutex> lk(r.mu);
            --r.inFlight;
        }
        errno = e;
        return -1;
    }
    return 0;
}

void beginRun() {
    Registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.stoppedThrough.load() >= r.run) r.run = r.stoppedThrough.load() + 1;
}

int stopRun(std::chrono::milliseconds bound) {
    Registry& r = reg();
    std::unique_lock<std::mutex> lk(r.mu);
    r.stoppedThrough.store(r.run);
    ++r.run;
    // Shut down under the lock: a worker forgets its socket under it before closing it.
    for (const Watched& w : r.sockets) {
        if (sameSocket(w)) ::shutdown(w.fd, SHUT_RDWR);
    }
    r.sockets.clear();
    r.cv.notify_all();
    // A helper a worker gave up on still ends within the bound as a rule (a lookup answered
    // late); waited for too, so that it logs nothing after the stop.
    r.cv.wait_for(lk, bound, [&r] { return r.inFlight == 0 && r.helpers == 0; });
    return r.inFlight;
}

int inFlight() {
    Registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    return r.inFlight;
}

bool givenUp() { return tlRun != 0 && tlRun <= reg().stoppedThrough.load(); }

bool watchSocket(int fd) {
    if (tlRun == 0 || fd < 0) return true;
    struct stat sb{};
    if (fstat(fd, &sb) != 0) return true;
    Registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    if (tlRun <= r.stoppedThrough.load()) return false;
    r.sockets.push_back({fd, sb.st_dev, sb.st_ino, tlRun});
    return true;
}

void forgetSocket(int fd) {
    if (fd < 0) return;
    Registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.sockets.empty()) return;
    r.sockets.erase(std::remove_if(r.sockets.begin(), r.sockets.end(), [fd](const Watched& w) { return w.fd == fd; }),
                    r.sockets.end());
}

void sleepFor(std::chrono::nanoseconds d) {
    if (tlRun == 0) return tev::clock::sleepFor(d);
    tev::clock::Source& clock = tev::clock::source();
    const tev::clock::MonoTime deadline = clock.mono() + d;
    // A test's clock decides itself when its sleepers wake: slicing would make every sleep
    // fifty of its steps. The stop's wait is bounded, so such a sleeper only ends late.
    if (!tev::clock::isSystemSource()) {
        if (!givenUp()) clock.sleepUntil(deadline);
        return;
    }
    // Slices, so that a stop is seen within one.
    constexpr std::chrono::milliseconds kSlice{20};
    while (!givenUp()) {
        const tev::clock::MonoTime now = clock.mono();
        if (now >= deadline) return;
        clock.sleepUntil(std::min(deadline, now + kSlice));
    }
}

namespace {
struct Helper {
    std::function<void()> fn;
    bool done = false;  // under the registry's lock
};

void* runHelper(void* p) {
    auto* holder = static_cast<std::shared_ptr<Helper>*>(p);
    std::shared_ptr<Helper> h = std::move(*holder);
    delete holder;
    h->fn();
    Registry& r = reg();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        h->done = true;
        --r.helpers;
    }
    r.cv.notify_all();
    return nullptr;
}
}  // namespace

bool callAbandonable(std::function<void()> fn) {
    if (tlRun == 0) {
        fn();
        return true;
    }
    auto h = std::make_shared<Helper>();
    h->fn = std::move(fn);
    auto* holder = new (std::nothrow) std::shared_ptr<Helper>(h);
    Registry& r = reg();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        ++r.helpers;
    }
    if (holder == nullptr || tevStartDetachedThread(runHelper, holder) != 0) {
        delete holder;
        {
            std::lock_guard<std::mutex> lk(r.mu);
            --r.helpers;
        }
        h->fn();
        return true;
    }
    std::unique_lock<std::mutex> lk(r.mu);
    const std::uint64_t mine = tlRun;
    r.cv.wait(lk, [&] { return h->done || mine <= r.stoppedThrough.load(); });
    return h->done;
}

}  // namespace tev::worker
