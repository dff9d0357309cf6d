#pragma once
// Test handle on tests/peers/kesta_peer.py, the local streaming server: starts it over
// TLS with a throw-away certificate, scripts its answers, pushes frames and reads back
// every frame a client sent. The scripts and frame items are described in the peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.hpp"

namespace corvexa::test_support {

class KestaPeer {
public:
    // `cert_name` "server" (valid for localhost, 127.0.0.1 and ::1) or "wrong-host".
    static std::unique_ptr<KestaPeer> start(const std::string& cert_name = "server") {
        std::unique_ptr<KestaPeer> p(new KestaPeer());
        p->dir_ = make_temp_dir("kesta_peer_");
        p->process_ = PeerProcess::start("kesta_peer.py", {"--tls", p->dir_, "--cert-name", cert_name});
        if (!p->process_) return nullptr;
        return p;
    }

    ~KestaPeer() {
        process_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::uint16_t port() const noexcept { return process_->port(); }
    // Hex SHA-256 of the server leaf's SubjectPublicKeyInfo: the pin a client sets.
    std::string pin() const { return process_->value("PIN"); }

    void login(const nlohmann::json& answers) { post("login", answers); }
    void subscribe_answers(const nlohmann::json& answers) { post("subscribe", answers); }
    // Writes the frame items to connection `conn`, or to every logged-in one; returns the
    // number of connections written to.
    int send(const nlohmann::json& frames, std::optional<int> conn = std::nullopt) {
        nlohmann::json body{{"frames", frames}, {"conn", nullptr}};
        if (conn) body["conn"] = *conn;
        return post("send", body).value("sent", 0);
    }
    void settings(const nlohmann::json& values) { post("settings", values); }
    void reset() { post("reset", nlohmann::json::object()); }
    // Waits until a count ("frames", "logins", "connections" or "closed") reaches `n`.
    bool wait(const std::string& what, int n, int timeout_ms = 10000) {
        return post("wait", {{what, n}, {"timeout_ms", timeout_ms}}).value("ok", false);
    }
    nlohmann::json state() {
        return nlohmann::json::parse(control_request(process_->value("CONTROL"), "GET", "/__control/state", ""));
    }
    // The recorded client frames, optionally of one connection.
    std::vector<nlohmann::json> frames(std::optional<int> conn = std::nullopt) {
        std::vector<nlohmann::json> out;
        const auto all = state();
        for (const auto& f : all["frames"])
            if (!conn || f["conn"].get<int>() == *conn) out.push_back(f);
        return out;
    }

    // Sizes of the groups of recorded frames that arrived less than `gap_ms` apart, in
    // arrival order (a client's flushes, when it pauses between them).
    static std::vector<int> bursts(const std::vector<nlohmann::json>& frames, double gap_ms) {
        std::vector<int> sizes;
        std::optional<double> last;
        for (const auto& f : frames) {
            const double t = f["t"].get<double>();
            if (!last || (t - *last) * 1000 >= gap_ms) sizes.push_back(0);
            ++sizes.back();
            last = t;
        }
        return sizes;
    }

private:
    KestaPeer() = default;

    nlohmann::json post(const std::string& what, const nlohmann::json& body) {
        const auto text = control_request(process_->value("CONTROL"), "POST", "/__control/" + what, body.dump());
        return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    }

    std::unique_ptr<PeerProcess> process_;
    std::string dir_;
};

}  // namespace corvexa::test_support
