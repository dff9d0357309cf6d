#pragma once
// A test peer run as a child process: started with its arguments, its "PORT <n>" line
// read from stdout within a time limit, and terminated when the object is destroyed.
// The child's stdin is a pipe held open, so a peer that watches for EOF also ends when
// the test binary dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvexa::test {

class PeerProcess {
public:
    // Runs `argv` (argv[0] looked up on PATH) and waits up to `timeout` for "PORT <n>".
    explicit PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
        port_ = read_port(timeout);
        if (!port_) {
            stop();
            throw std::runtime_error("peer printed no PORT line: " + seen_);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    std::uint16_t port() const noexcept { return *port_; }

    void stop() noexcept {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        in_ = out_ = -1;
    }

private:
    std::optional<std::uint16_t> read_port(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = seen_.find('\n'); nl != std::string::npos) {
                const std::string line = seen_.substr(0, nl);
                seen_.erase(0, nl + 1);
                if (line.rfind("PORT ", 0) == 0) return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            seen_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::string seen_;
    std::optional<std::uint16_t> port_;
};

}  // namespace corvexa::test
