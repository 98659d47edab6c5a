#include "tool/TevDetachedThread.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "tool/TevLogSite.h"

namespace {

// A worker's lines are charged to whoever started it: a login worker to its device, a
// request's worker to its client.
struct Start {
    void* (*start)(void*);
    void* arg;
    tev::log::Payer payer;
};

void* startCharged(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    tev::log::ChargeTo scope(s.payer);
    return s.start(s.arg);
}

}  // namespace

int tevStartDetachedThread(void* (*start)(void*), void* arg) {
    const tev::log::Payer payer = tev::log::currentPayer();
    Start* charged = nullptr;
    if (payer.kind != tev::log::Payer::kNone) {
        charged = new (std::nothrow) Start{start, arg, payer};
        if (charged == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    pthread_t tid;
    int rc = charged ? pthread_create(&tid, nullptr, startCharged, charged) : pthread_create(&tid, nullptr, start, arg);
    if (rc != 0) {
        delete charged;
        errno = rc;
        return -1;
    }
    pthread_detach(tid);
    return 0;
}
