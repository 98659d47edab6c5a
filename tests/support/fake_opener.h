#pragma once
// A desktop opener of the test's own: while it lives, PATH holds only a folder with an
// "xdg-open" that notes each address it is given, exactly as given, and exits with the status
// a desktop without a handler for the address gives (3), or 0 for one that opens it. Without
// the program (installed false) the desktop has no opener at all. PATH comes back afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace tev::test {

class FakeDesktopOpener {
public:
    explicit FakeDesktopOpener(bool handles, bool installed = true) {
        std::string pattern = tempBase() + "/opener-XXXXXX";
        if (!mkdtemp(pattern.data())) return;
        dir_ = pattern;
        if (installed) {
            const auto program = dir_ / "xdg-open";
            std::ofstream(program) << "#!/bin/sh\n"
                                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                                   << (dir_ / "opened").string() << "'; done\n"
                                   << "exit " << (handles ? 0 : 3) << "\n";
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        if (const char* path = std::getenv("PATH")) oldPath_ = path;
        setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeDesktopOpener() {
        if (oldPath_) setenv("PATH", oldPath_->c_str(), 1);
        else unsetenv("PATH");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    FakeDesktopOpener(const FakeDesktopOpener&) = delete;
    FakeDesktopOpener& operator=(const FakeDesktopOpener&) = delete;

    // The addresses the opener was given, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "opened");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> oldPath_;
};

}  // namespace tev::test
