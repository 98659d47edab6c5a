// Queues: the main queue, the global pool and serial queues.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dispatch/dispatch.h"

// ThreadSanitizer sees no synchronisation inside an executor it cannot instrument (Qt's
// event queue locks with futexes of its own), so under TSan each main-queue hand-off is
// told to it: a release by the thread that posts, an acquire where the block runs. Nothing
// of this is compiled otherwise.
#if defined(__SANITIZE_THREAD__)
#define TEV_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEV_TSAN_HANDOFF 1
#endif
#endif
#ifdef TEV_TSAN_HANDOFF
#include <memory>
#include <sanitizer/tsan_interface.h>
#endif

namespace tev::dispatch {
namespace {

// The queue whose block runs on this thread now, so sync() on one's own queue runs
// inline instead of deadlocking.
thread_local const Queue* tCurrentQueue = nullptr;

struct CurrentQueueScope {
    const Queue* saved;
    explicit CurrentQueueScope(const Queue* q) : saved(tCurrentQueue) { tCurrentQueue = q; }
    ~CurrentQueueScope() { tCurrentQueue = saved; }
};

// Worker pool behind the global queues. Blocks may wait on one another (a global block
// waiting on a semaphore another global block signals), so a block never waits for a
// busy worker: a thread is added whenever queued work outnumbers idle workers. Idle
// workers leave after a while.
class Pool {
public:
    void submit(Priority p, const Queue* q, Block b) {
        std::lock_guard<std::mutex> lk(mu_);
        lanes_[static_cast<int>(p)].push_back({q, std::move(b)});
        ++queued_;
        if (queued_ > idle_ && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

private:
    static constexpr int kMaxThreads = 256;
    struct Job {
        const Queue* queue;
        Block block;
    };

    void work() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (queued_ == 0) {
                ++idle_;
                bool woke = cv_.wait_for(lk, std::chrono::seconds(20), [&] { return queued_ > 0; });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            Job job;
            for (auto& lane : lanes_) {
                if (!lane.empty()) {
                    job = std::move(lane.front());
                    lane.pop_front();
                    break;
                }
            }
            --queued_;
            lk.unlock();
            {
                CurrentQueueScope scope(job.queue);
                job.block();
                job.block = nullptr;  // captures released outside the pool lock
            }
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> lanes_[4];
    int queued_ = 0;
    int idle_ = 0;
    int threads_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: detached workers may still use it
    return *p;
}

class GlobalQueue final : public Queue {
public:
    GlobalQueue(Priority p, std::string label) : priority_(p), label_(std::move(label)) {}
    void async(Block block) override { pool().submit(priority_, this, std::move(block)); }
    const std::string& label() const override { return label_; }

private:
    Priority priority_;
    std::string label_;
};

class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}
    void async(Block block) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            blocks_.push_back(std::move(block));
            if (draining_) return;
            draining_ = true;
        }
        auto self = shared_from_this();
        pool().submit(Priority::Default, this, [self] { self->drain(); });
    }
    void runOrAsync(Block block) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (draining_) {
                blocks_.push_back(std::move(block));
                return;
            }
            draining_ = true;
        }
        // What was queued meanwhile goes to the pool (also when the block throws): the
        // caller carries only its own block.
        struct Handover {
            SerialQueue* q;
            ~Handover() {
                {
                    std::lock_guard<std::mutex> lk(q->mu_);
                    if (q->blocks_.empty()) {
                        q->draining_ = false;
                        return;
                    }
                }
                auto self = q->shared_from_this();
                pool().submit(Priority::Default, q, [self] { self->drain(); });
            }
        } handover{this};
        CurrentQueueScope scope(this);
        block();
    }
    void sync(Block block) override {
        if (tCurrentQueue == this) {
            block();
            return;
        }
        Queue::sync(std::move(block));
    }
    const std::string& label() const override { return label_; }

private:
    void drain() {
        for (;;) {
            Block b;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (blocks_.empty()) {
                    draining_ = false;
                    return;
                }
                b = std::move(blocks_.front());
                blocks_.pop_front();
            }
            b();
        }
    }

    std::string label_;
    std::mutex mu_;
    std::deque<Block> blocks_;
    bool draining_ = false;
};

class MainQueue final : public Queue {
public:
    void async(Block block) override {
        Executor exec;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!executor_) {
                pending_.push_back(std::move(block));
                return;
            }
            exec = executor_;
        }
#ifdef TEV_TSAN_HANDOFF
        // One token a block, so a delivery synchronises with its own post only.
        auto token = std::make_shared<char>(0);
        __tsan_release(token.get());
        exec([this, token, b = std::move(block)] {
            __tsan_acquire(token.get());
            CurrentQueueScope scope(this);
            b();
        });
#else
        exec([this, b = std::move(block)] {
            CurrentQueueScope scope(this);
            b();
        });
#endif
    }
    void sync(Block block) override {
        if (isMainThread() || tCurrentQueue == this) {
            block();
            return;
        }
        Queue::sync(std::move(block));
    }
    const std::string& label() const override { return label_; }

    void setExecutor(Executor e) {
        std::deque<Block> waiting;
        {
            std::lock_guard<std::mutex> lk(mu_);
            executor_ = std::move(e);
            if (executor_) waiting.swap(pending_);
        }
        for (auto& b : waiting) async(std::move(b));
    }

    std::size_t drain() {
        std::size_t n = 0;
        CurrentQueueScope scope(this);
        for (;;) {
            Block b;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (pending_.empty()) return n;
                b = std::move(pending_.front());
                pending_.pop_front();
            }
            b();
            ++n;
        }
    }

private:
    std::string label_ = "main";
    std::mutex mu_;
    Executor executor_;
    std::deque<Block> pending_;
};

const std::shared_ptr<MainQueue>& mainQueueRef() {
    static auto* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return *q;
}
MainQueue& mainQueueImpl() { return *mainQueueRef(); }

std::atomic<std::thread::id> gMainThread{};

}  // namespace

void Queue::sync(Block block) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        block();
        std::lock_guard<std::mutex> lk(mu);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
}

QueueRef mainQueue() { return mainQueueRef(); }

QueueRef globalQueue(Priority priority) {
    static auto* queues = new QueueRef[4]{
        std::make_shared<GlobalQueue>(Priority::High, "global.high"),
        std::make_shared<GlobalQueue>(Priority::Default, "global.default"),
        std::make_shared<GlobalQueue>(Priority::Low, "global.low"),
        std::make_shared<GlobalQueue>(Priority::Background, "global.background"),
    };
    return queues[static_cast<int>(priority)];
}

QueueRef createSerialQueue(const std::string& label) { return std::make_shared<SerialQueue>(label); }

const Queue* currentQueue() { return tCurrentQueue; }

void setMainExecutor(Executor executor) { mainQueueImpl().setExecutor(std::move(executor)); }

std::size_t drainMain() {
    std::thread::id none{};
    gMainThread.compare_exchange_strong(none, std::this_thread::get_id());
    return mainQueueImpl().drain();
}

void setMainThread() { gMainThread.store(std::this_thread::get_id()); }
bool isMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

}  // namespace tev::dispatch
