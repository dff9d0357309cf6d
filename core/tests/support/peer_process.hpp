#pragma once
// A fake peer from tests/peers/ run as a child process for the life of this object.
//
// The peer prints "NAME value" lines on stdout and ends its announcement with
// "PORT <n>"; after that line it must print nothing more on stdout. The values of the
// earlier lines are kept (value("CONTROL"), ...). The peer is killed and reaped when the
// object is destroyed. Its stdin is a pipe this process holds the other end of, so a test
// process that dies without destroying it (an abort, a crash) takes the peer with it: the
// peer stops at EOF of stdin instead of living on with the test's stderr open, which kept
// ctest waiting on a dead test until its time-out.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvexa::test_support {

class PeerProcess {
public:
    // Runs `<python> <source dir>/tests/peers/<script> <args...>` under the interpreter the
    // build was configured with; the peer's stderr is the test's. Fails the calling test
    // (and returns null) when the peer does not announce its port in time.
    static std::unique_ptr<PeerProcess> start(std::string_view script, const std::vector<std::string>& args,
                                              std::chrono::seconds patience = std::chrono::seconds(30));

    // Runs a program of the build (`program`, a path) the same way: its announcement, stdin
    // and stderr as a peer's.
    static std::unique_ptr<PeerProcess> start_program(const std::string& program, const std::vector<std::string>& args,
                                                      std::chrono::seconds patience = std::chrono::seconds(30));

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    std::uint16_t port() const noexcept { return port_; }
    // The value of an announcement line, or "" when the peer printed none of that name.
    std::string value(std::string_view name) const;

private:
    PeerProcess() = default;
    static std::unique_ptr<PeerProcess> spawn(std::vector<std::string> argv_text, std::string_view script,
                                              std::chrono::seconds patience);

    pid_t pid_ = -1;
    int stdin_ = -1;  // the write end of the peer's stdin
    std::uint16_t port_ = 0;
    std::map<std::string, std::string, std::less<>> values_;
};

// Runs a script of tests/peers/ as PeerProcess::start would, to its end; whether it exited 0.
bool run_peer_script(std::string_view script, const std::vector<std::string>& args);

// A request to a peer's control port on loopback; the response body. A failed request
// fails the calling test (and gives "").
std::string control_request(std::string_view port, const char* method, std::string_view path,
                            const std::string& body);

// A fresh empty directory under the test temporary directory, removed by the caller.
std::string make_temp_dir(std::string_view prefix);

// A loopback port that refuses connections for the life of this object: a socket is bound
// to it and never listens, so no peer started meanwhile (by this test or any other process
// of the machine) can be given the port, as it could one merely released.
class RefusedPort {
public:
    RefusedPort();  // fails the calling test when no port can be bound
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    ~RefusedPort();

    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace corvexa::test_support
