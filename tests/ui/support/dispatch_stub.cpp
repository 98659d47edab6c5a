// TEMPORARY: a minimal main/global queue so the UI tests link before the real dispatch
// implementation lands on main. Remove this file once platform/dispatch/*.cpp exists.
#include "dispatch/dispatch.h"

#include "clock/clock.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tev::dispatch {

namespace {
std::mutex g_mu;
// While this is empty, main-queue blocks wait in g_pending. Both are guarded by g_mu.
Executor g_executor;
std::deque<Block> g_pending;
std::thread::id g_main;
bool g_mainSet = false;

class MainQueue final : public Queue {
public:
    void async(Block block) override {
        Executor ex;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            ex = g_executor;
            if (!ex) {
                g_pending.push_back(std::move(block));
                return;
            }
        }
        // Called after g_mu is released: an executor may run the block at once, and a block that
        // posts again would otherwise lock the same mutex twice.
        ex(std::move(block));
    }
    const std::string& label() const override { return label_; }

private:
    std::string label_ = "main";
};

class ThreadQueue final : public Queue {
public:
    explicit ThreadQueue(std::string label) : label_(std::move(label)) {}
    void async(Block block) override { std::thread(std::move(block)).detach(); }
    const std::string& label() const override { return label_; }

private:
    std::string label_;
};
}  // namespace

// The block and the three locals are used by reference, so this must not return before the block
// is done. Calling it from the thread that has to run the block would wait forever.
void Queue::sync(Block block) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        block();
        std::lock_guard<std::mutex> lk(m);
        done = true;
        // Notifying with m held keeps the waiter from returning and destroying cv during the call.
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    // The predicate covers a block that finished before the wait began, and spurious wake-ups.
    cv.wait(lk, [&] { return done; });
}

QueueRef mainQueue() {
    static QueueRef q = std::make_shared<MainQueue>();
    return q;
}

QueueRef globalQueue(Priority) {
    static QueueRef q = std::make_shared<ThreadQueue>("global");
    return q;
}

QueueRef createSerialQueue(const std::string& label) { return std::make_shared<ThreadQueue>(label); }

void after(Duration delay, QueueRef queue, Block block) {
    // The caller returns at once; the delay passes on a thread of its own. The lambda is mutable
    // so that the block can be moved out of it.
    std::thread([delay, queue, block = std::move(block)]() mutable {
        clock::sleepFor(delay);
        queue->async(std::move(block));
    }).detach();
}

void setMainExecutor(Executor executor) {
    std::deque<Block> waiting;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_executor = std::move(executor);
        // The waiting blocks are taken out under the lock but posted after it, because async()
        // locks g_mu too. An empty executor leaves them waiting.
        if (g_executor) waiting.swap(g_pending);
    }
    for (auto& b : waiting) mainQueue()->async(std::move(b));
}

// Blocks run with the lock released, so they may post more; those run in this same call and are
// counted. The first caller becomes the main thread unless setMainThread() has named one.
std::size_t drainMain() {
    std::size_t n = 0;
    for (;;) {
        Block b;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            if (!g_mainSet) {
                g_main = std::this_thread::get_id();
                g_mainSet = true;
            }
            if (g_pending.empty()) return n;
            b = std::move(g_pending.front());
            g_pending.pop_front();
        }
        b();
        ++n;
    }
}

void setMainThread() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_main = std::this_thread::get_id();
    g_mainSet = true;
}

// False on every thread until a main thread has been named.
bool isMainThread() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_mainSet && g_main == std::this_thread::get_id();
}

}  // namespace tev::dispatch
