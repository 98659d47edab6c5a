// Runs the SDK daemon on its own: every argument goes to mainEntry (e.g.
// -fileCachePath DIR -channelKey KEY); SIGINT or SIGTERM stops it.
#include <signal.h>


#include "entry/mainEntry.h"

namespace {
void onSignal(int) { daemonStop(); }
}  // namespace

int main(int argc, char* argv[]) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    int r = mainEntry(argc - 1, argv + 1);
    return r == 0 ? 0 : 1;
}
