#include "support/peer_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern char** environ;

namespace corvexa::test_support {
namespace {

// The port a peer announces; 0 (no port) for anything that is not one.
std::uint16_t parse_port(std::string_view text) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size() || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

// argv of `<interpreter> <source dir>/tests/peers/<script> <args...>`: the interpreter CMake
// was configured with, whose packages the peers need, not whichever python3 PATH finds.
std::vector<std::string> peer_command(std::string_view script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{CORVEXA_PYTHON, std::string(CORVEXA_SOURCE_DIR) + "/tests/peers/" + std::string(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<char*> argv_of(std::vector<std::string>& text) {
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

bool run_peer_script(std::string_view script, const std::vector<std::string>& args) {
    auto text = peer_command(script, args);
    auto argv = argv_of(text);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, CORVEXA_PYTHON, nullptr, nullptr, argv.data(), environ); rc != 0) {
        ADD_FAILURE() << "cannot start " << script << ": " << std::strerror(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<PeerProcess> PeerProcess::start(std::string_view script, const std::vector<std::string>& args,
                                                std::chrono::seconds patience) {
    return spawn(peer_command(script, args), script, patience);
}

std::unique_ptr<PeerProcess> PeerProcess::start_program(const std::string& program, const std::vector<std::string>& args,
                                                        std::chrono::seconds patience) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(std::move(argv), program, patience);
}

std::unique_ptr<PeerProcess> PeerProcess::spawn(std::vector<std::string> argv_text, std::string_view script,
                                                std::chrono::seconds patience) {
    // Both pipes are close-on-exec, so no other child inherits an end of them.
    int fds[2];
    int in[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    auto argv = argv_of(argv_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::unique_ptr<PeerProcess> peer(new PeerProcess());
    const int rc = ::posix_spawn(&peer->pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(in[0]);
    peer->stdin_ = in[1];
    if (rc != 0) {
        ::close(fds[0]);
        peer->pid_ = -1;
        ADD_FAILURE() << "cannot start the peer " << script << ": " << std::strerror(rc);
        return nullptr;
    }

    const auto until = std::chrono::steady_clock::now() + patience;
    std::string pending;
    while (peer->port_ == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            const std::size_t sp = line.find(' ');
            if (sp == std::string::npos) continue;
            const std::string name = line.substr(0, sp), value = line.substr(sp + 1);
            if (name == "PORT") peer->port_ = parse_port(value);
            else peer->values_[name] = value;
        }
    }
    ::close(fds[0]);
    if (peer->port_ == 0) {
        ADD_FAILURE() << "the peer " << script << " did not announce its port";
        return nullptr;
    }
    return peer;
}

PeerProcess::~PeerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string PeerProcess::value(std::string_view name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

std::string make_temp_dir(std::string_view prefix) {
    std::string templ = ::testing::TempDir() + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return {};
    }
    return templ;
}

RefusedPort::RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "no loopback port to hold: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
}

// One request to a peer's plain-HTTP control port on loopback; the answer's body.
std::string control_request(std::string_view port, const char* method, std::string_view path,
                            const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned p = 0;
    std::from_chars(port.data(), port.data() + port.size(), p);
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    std::string in;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = std::string(method) + " " + std::string(path) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    const std::size_t end = in.find("\r\n\r\n");
    EXPECT_TRUE(in.starts_with("HTTP/1.") && in.find(" 200 ") == in.find(' ') && end != std::string::npos)
        << "control request " << path << " failed: " << in.substr(0, 200);
    return end == std::string::npos ? std::string() : in.substr(end + 4);
}

}  // namespace corvexa::test_support
