// A TLS context that cannot be allocated fails as memory, and leaves no process without
// ciphers: every TLS stack's context built with each of its allocations refused in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_process.hpp"
#include "support/test_cert.hpp"

extern char** environ;

namespace tls_context_memory {

namespace fs = std::filesystem;

// A run of the probe on one TLS stack, refusing allocations as `mode` says, with the
// trust locations under `dir`; its output goes to `out`.
class ProbeRun {
public:
    ProbeRun(const std::string& stack, const std::string& mode, const fs::path& dir) : mode_(mode) {
        std::vector<std::string> args{CORVEXA_TLS_CONTEXT_PROBE, stack, mode};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The login reads the system's anchors: here one certificate and an empty
        // directory, so what it allocates is the same on every machine.
        std::vector<std::string> env_text{"SSL_CERT_FILE=" + (dir / "anchor.pem").string(),
                                          "SSL_CERT_DIR=" + (dir / "anchors").string()};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("SSL_CERT_FILE=") && !v.starts_with("SSL_CERT_DIR=")) env_text.emplace_back(v);
        }
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ProbeRun(const ProbeRun&) = delete;
    ProbeRun& operator=(const ProbeRun&) = delete;
    ~ProbeRun() {
        if (out_ >= 0) ::close(out_);
    }

    // Waits for the probe's end: whether it passed, and what it said.
    std::pair<bool, std::string> verdict() {
        if (pid_ < 0) return {false, mode_ + ": could not start the probe"};
        std::string text = mode_ + ": ";
        char buf[4096];
        for (ssize_t got = 0; (got = ::read(out_, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR);)
            if (got > 0) text.append(buf, static_cast<std::size_t>(got));
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return {WIFEXITED(status) && WEXITSTATUS(status) == 0, text};
    }

private:
    std::string mode_;
    pid_t pid_ = -1;
    int out_ = -1;
};

class TlsContextMemory : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir_ = corvexa::test_support::make_temp_dir("corvexa-tls-context-");
        fs::create_directories(dir_ / "anchors");
        const corvexa::test_support::TestKey key;
        const corvexa::test_support::TestCert cert(key, 0, 3600, "anchor.test");
        std::ofstream(dir_ / "anchor.pem") << cert.pem();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// Whichever allocation of a context's build is refused, alone or with every later one,
// the build fails as memory or succeeds, and the process is left as a fresh one is: the
// next build with memory succeeds, and the TLS library offers every cipher and algorithm
// it offers a process that was never short. The probe refuses each allocation in a
// process of its own, from the first until the build makes fewer than it waits for.
TEST_P(TlsContextMemory, AnyRefusedAllocationFailsAsMemoryAndLeavesTheLibraryWhole) {
    ProbeRun runs[] = {{GetParam(), "rest", dir_}, {GetParam(), "one", dir_}};
    for (ProbeRun& run : runs) {
        const auto [passed, text] = run.verdict();
        EXPECT_TRUE(passed) << text;
        // Some refusal must have failed the build, or the row proved nothing.
        EXPECT_EQ(text.find(": refused 0 "), std::string::npos) << text;
    }
}

// The _ca stacks give the anchor as the configuration's extra anchors, whose parse a
// refusal must report as memory too, never as a text that holds no certificate; the
// handshake stack connects to a server on loopback, whose answer a refusal must not make
// a server's fault ("decode error").
INSTANTIATE_TEST_SUITE_P(EveryStack, TlsContextMemory,
                         testing::Values("login", "orva", "pinned", "login_ca", "orva_ca", "handshake"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace tls_context_memory
