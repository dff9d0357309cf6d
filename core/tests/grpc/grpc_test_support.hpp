#pragma once
// Shared pieces of the transport tests: a small multi-threaded event loop, a blocking
// runner for coroutines, and the local peers.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvexa/grpc/channel.hpp"
#include "support/peer_process.hpp"

#include <stdexcept>

namespace corvexa::test {

class TestLoop {
public:
    explicit TestLoop(int threads = 4) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestLoop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine on a strand of the loop and waits for its result.
    template <class T>
    T run(asio::awaitable<T> a) {
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future).get();
        } else {
            // use_future needs a default-constructible result.
            auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
            return std::move(*asio::co_spawn(asio::make_strand(io_), wrap(std::move(a)), asio::use_future).get());
        }
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline std::string source_path(const std::string& rel) { return std::string(CORVEXA_SOURCE_DIR) + "/" + rel; }

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvexa-grpc-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The test certificate authority, written once per test binary run.
inline const std::filesystem::path& cert_dir() {
    static TempDir dir;
    static const bool made = [] {
        const std::string cmd = "python3 " + source_path("tests/peers/certs.py") + " " + dir.path().string();
        return std::system(cmd.c_str()) == 0;
    }();
    if (!made) throw std::runtime_error("tests/peers/certs.py failed");
    return dir.path();
}

inline grpc::ChannelTuning test_tuning() { return grpc::ChannelTuning{}; }

// Starts a peer of tests/peers; throws when it does not announce its port.
inline std::unique_ptr<test_support::PeerProcess> start_peer(std::string_view script, const std::vector<std::string>& args) {
    auto p = test_support::PeerProcess::start(script, args);
    if (!p) throw std::runtime_error("peer did not start: " + std::string(script));
    return p;
}

}  // namespace corvexa::test
