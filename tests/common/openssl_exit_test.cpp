// OpenSSL outlives the exit of the process: threads that live for the process (the log
// uploaders, daemon workers, the Internet probe) may be inside OpenSSL while exit() runs the
// exit-time handlers, so OpenSSL must not free its tables there. Shown in a fresh process:
// a handler registered before OpenSSL is initialised runs after any clean-up OpenSSL
// registers, and there OpenSSL must still work.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tool/TevTlsTransport.h"

namespace {

constexpr const char* kRole = "TEV_OPENSSL_EXIT_CHILD";

void stillWorks() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool digest = EVP_Digest("abc", 3, md, &len, EVP_md5(), nullptr) == 1;
    const bool ok = ctx != nullptr && digest;
    SSL_CTX_free(ctx);
    std::_Exit(ok ? 0 : 3);
}

// Runs the test `name` again in a fresh process (kRole set) and expects it to exit 0.
void expectCleanExitOf(const char* name) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kRole, "1", 1);
        const std::string filter = std::string("--gtest_filter=OpenSSLExitTest.") + name;
        execl("/proc/self/exe", "openssl-exit", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "OpenSSL was cleaned up before the process's last handlers ran";
}

TEST(OpenSSLExitTest, StillWorksInExitHandlers) {
    if (std::getenv(kRole) != nullptr) {
        // The fresh process: main has made no OpenSSL call yet.
        std::atexit(stillWorks);
        tev::net::initOpenSSL();
        SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
        std::exit(0);
    }
    expectCleanExitOf("StillWorksInExitHandlers");
}

// The process hashes something before anything starts the SDK (which initialises OpenSSL):
// still nothing frees OpenSSL's tables at exit.
TEST(OpenSSLExitTest, StillWorksInExitHandlersAfterADigestBeforeTheSDK) {
    if (std::getenv(kRole) != nullptr) {
        std::atexit(stillWorks);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest("early", 5, md, &len, EVP_sha1(), nullptr) != 1) std::_Exit(4);
        tev::net::initOpenSSL();
        std::exit(0);
    }
    expectCleanExitOf("StillWorksInExitHandlersAfterADigestBeforeTheSDK");
}

}  // namespace
