// Runs the SDK daemon on its own: every argument goes to mainEntry (e.g.
// -fileCachePath DIR -channelKey KEY); SIGINT or SIGTERM stops it. The phone facts the
// SDK client would pass are filled in from this machine first, so a later word wins.
#include <signal.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <vector>

#include "entry/mainEntry.h"

namespace {
void onSignal(int) { daemonStop(); }

std::string machineId() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "linux-host" : id;
}
}  // namespace

int main(int argc, char* argv[]) {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    struct utsname un{};
    uname(&un);
    std::string release(un.release);
    std::vector<std::string> words = {"-phoneOS", "Linux", "-phoneOSVersion", release.substr(0, release.find('-')),
                                      "-phoneModel", un.machine, "-phoneID", machineId()};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    int r = mainEntry(static_cast<int>(args.size()), args.data());
    return r == 0 ? 0 : 1;
}
