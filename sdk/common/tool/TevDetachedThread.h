#pragma once
// Starts a detached thread: 0, or -1 with errno set (callers log it).
int tevStartDetachedThread(void* (*start)(void*), void* arg);
