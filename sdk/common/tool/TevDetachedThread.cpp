#include "tool/TevDetachedThread.h"

#include <pthread.h>

#include <cerrno>

int tevStartDetachedThread(void* (*start)(void*), void* arg) {
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, start, arg);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    pthread_detach(tid);
    return 0;
}
