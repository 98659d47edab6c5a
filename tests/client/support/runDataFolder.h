#pragma once
// Points the SDK's data folder (documents, group files, the client log the facade starts)
// at a folder of this run's own, made once per process under the run's temporary folder.
// Call it before the first use of the facade, so nothing is written under the home folder.
#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "support/tempdir.h"

namespace tev::test {

inline const std::string& useRunDataFolder() {
    static const std::string dir = [] {
        std::string pattern = tempBase() + "/tev-client-data-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        return std::string(made != nullptr ? made : "");
    }();
    if (!dir.empty()) ::setenv("TEV_DATA_DIR", dir.c_str(), 1);
    return dir;
}

}  // namespace tev::test
