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
#include <nlohmann/json.hpp>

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
        return test_support::run_peer_script("certs.py", {dir.path().string()});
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

using Json = nlohmann::json;

inline std::vector<Json> read_jsonl(const std::filesystem::path& p) {
    std::vector<Json> out;
    std::ifstream f(p);
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

inline std::string base64(const std::vector<std::uint8_t>& b) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (i < b.size()) {
        std::uint32_t v = b[i] << 16;
        if (i + 1 < b.size()) v |= b[i + 1] << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}


// The scripted gRPC peer of tests/peers over h2c or TLS, with its control directory.
class GrpcPeer {
public:
    explicit GrpcPeer(bool tls, std::string cert_name = "server") {
        std::vector<std::string> argv = {"--control-dir", dir_.path().string()};
        if (tls) {
            argv.insert(argv.end(), {"--tls", cert_dir().string(), "--cert-name", cert_name});
        }
        proc_ = start_peer("orva_grpc_peer.py", argv);
    }
    std::uint16_t port() const { return proc_->port(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    void scenario(const Json& j) {
        const auto tmp = dir_.path() / "scenario.json.tmp";
        std::ofstream(tmp) << j.dump();
        std::filesystem::rename(tmp, dir_.path() / "scenario.json");
    }
    std::vector<Json> requests() const { return read_jsonl(dir_.path() / "requests.jsonl"); }
    std::vector<Json> events() const { return read_jsonl(dir_.path() / "events.jsonl"); }
    // {"open_calls", "max_open_calls", "calls"}
    Json state() const { return Json::parse(read_file(dir_.path() / "state.json")); }

private:
    TempDir dir_;
    std::unique_ptr<test_support::PeerProcess> proc_;
};

}  // namespace corvexa::test
