#pragma once
// The daemon's workers and its stop. A worker is a detached thread the loop started for one
// job; the stop tells every worker of the run to give up and waits, bounded, until none is
// left. A worker gives up at each blocking step: a socket it blocks on is shut down under it
// (connect, TLS handshake, answer), a wait it makes returns, and a name lookup, which no
// signal can cut short, goes on in a helper thread that keeps only its own record and frees
// it when the resolver returns, whoever finishes last.
//
// Threads that are no workers (the loop, the DNS refresher, the log uploader, the client)
// never give up here: every call below is then the plain blocking one.
#include <chrono>
#include <functional>

namespace tev::worker {

// Starts a detached, counted worker of the current run; 0, or -1 with errno.
int startDetached(void* (*start)(void*), void* arg);
// A new run begins: workers started from now on belong to it (an earlier run's stay told).
void beginRun();
// Tells the run's workers to give up and waits until no worker is left or the bound has
// passed; the number still running (0 once all have ended).
int stopRun(std::chrono::milliseconds bound);
// Workers started and not yet ended, of every run.
int inFlight();

// True in a worker whose run is stopping.
bool givenUp();
// A socket the calling worker is about to block on. False when its run is already stopping
// (the caller fails the step); true otherwise, also in a thread that is no worker.
bool watchSocket(int fd);
// Before the socket is closed (any thread; a socket never watched is ignored).
void forgetSocket(int fd);
// Sleeps like tev::clock::sleepFor, returning early once the calling worker is told to give up.
void sleepFor(std::chrono::nanoseconds d);
// Runs fn to its end in a helper thread while the calling worker waits; true when fn ended,
// false when the worker was told to give up first (fn still runs and must keep whatever it
// touches alive itself). Outside a worker fn simply runs here.
bool callAbandonable(std::function<void()> fn);

}  // namespace tev::worker
