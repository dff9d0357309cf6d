#pragma once
// Test handle on tests/peers/auvrel_peer.py: starts it, scripts its answers and reads
// back what it received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/peer_process.hpp"

namespace corvexa::test_support {

class AuvrelPeer {
public:
    enum class Scheme { Https, Http };

    // `bad_leaf`: a kind of certificate that fails verification, served instead of the
    // test CA's good one (see the peer's --leaf).
    static std::unique_ptr<AuvrelPeer> start(Scheme scheme, std::string_view bad_leaf = {}) {
        std::unique_ptr<AuvrelPeer> p(new AuvrelPeer());
        std::vector<std::string> args;
        if (scheme == Scheme::Https) {
            p->dir_ = make_temp_dir("auvrel_peer_");
            args = {"--tls-dir", p->dir_};
            if (!bad_leaf.empty()) args.insert(args.end(), {"--leaf", std::string(bad_leaf)});
        }
        p->process_ = PeerProcess::start("auvrel_peer.py", args);
        if (!p->process_) return nullptr;
        p->scheme_ = scheme;
        if (scheme == Scheme::Https) {
            std::ifstream in(p->process_->value("CA"));
            std::stringstream ss;
            ss << in.rdbuf();
            p->ca_pem_ = ss.str();
        }
        return p;
    }

    ~AuvrelPeer() {
        process_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string url(std::string_view path = "/identity/terminal/auth_user") const {
        return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(process_->port()) + std::string(path);
    }
    const std::string& ca_pem() const noexcept { return ca_pem_; }
    std::string ca_file() const { return process_->value("CA"); }

    void script(const nlohmann::json& answers) { control("POST", "/__control/script", answers.dump()); }
    void close_gate() { control("POST", "/__control/gate", R"({"closed":true})"); }
    void open_gate() { control("POST", "/__control/gate", R"({"closed":false})"); }
    void reset() { control("POST", "/__control/reset", ""); }
    nlohmann::json state() { return nlohmann::json::parse(control("GET", "/__control/state", "")); }
    int logins() { return state()["logins"].get<int>(); }
    int held() { return state()["held"].get<int>(); }
    int disconnects() { return state()["disconnects"].get<int>(); }
    int connections() { return state()["connections"].get<int>(); }

private:
    AuvrelPeer() = default;

    std::string control(const char* method, std::string_view path, const std::string& body) {
        return control_request(process_->value("CONTROL"), method, path, body);
    }

    std::unique_ptr<PeerProcess> process_;
    Scheme scheme_ = Scheme::Http;
    std::string dir_;
    std::string ca_pem_;
};

}  // namespace corvexa::test_support
