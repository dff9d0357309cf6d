#pragma once
// The ring's producer as a test sees it: a list of published events with a fixed room.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "corvexa/kesta/io_loop.hpp"

namespace corvexa::kesta::test {

// A ring of fixed room that records what was published.
struct Published {
    std::mutex mu;  // the io thread publishes while a test may look
    std::atomic<std::size_t> count{0};
    std::vector<KestaEventInternal> events;
    std::vector<KestaEventInternal> unseen;  // published later and not flushed yet
    std::size_t room = 1000;
    bool released = false;
};

class FakePublisher final : public EventPublisher {
public:
    explicit FakePublisher(std::shared_ptr<Published> p) : p_(std::move(p)) {}
    ~FakePublisher() override {
        flush();
        p_->released = true;
    }
    bool try_publish(KestaEventInternal&& e) noexcept override {
        flush();
        std::lock_guard lk(p_->mu);
        if (p_->events.size() >= p_->room) return false;
        p_->events.push_back(std::move(e));
        ++p_->count;
        return true;
    }
    bool try_publish_later(KestaEventInternal&& e) noexcept override {
        std::lock_guard lk(p_->mu);
        if (p_->events.size() + p_->unseen.size() >= p_->room) return false;
        p_->unseen.push_back(std::move(e));
        return true;
    }
    void flush() noexcept override {
        std::lock_guard lk(p_->mu);
        for (auto& e : p_->unseen) p_->events.push_back(std::move(e));
        p_->count += p_->unseen.size();
        p_->unseen.clear();
    }

private:
    std::shared_ptr<Published> p_;
};

// A short description of each published event, for whole-sequence comparisons.
inline std::string describe(const KestaEventInternal& e) {
    if (std::holds_alternative<KestaEventInternal::DecodeFailed>(e.v)) return "DecodeFailed";
    if (const auto* d = std::get_if<StreamData>(&e.v)) return "Data " + d->contract()->display();
    const auto& c = std::get<StreamControl>(e.v);
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, control::LoginSuccess>) return "LoginSuccess " + x.permissions;
            else if constexpr (std::is_same_v<T, control::Disconnected>)
                return "Disconnected " + std::string(kvbe::debug_name(x.reason));
            else if constexpr (std::is_same_v<T, control::ReconnectsExhausted>)
                return fmt::format("ReconnectsExhausted {} {}", kvbe::debug_name(x.reason), x.attempts);
            else if constexpr (std::is_same_v<T, control::ReqResponse>) return fmt::format("ReqResponse {} {}", x.req_id, x.result);
            else if constexpr (std::is_same_v<T, control::Connected>) return "Connected";
            else if constexpr (std::is_same_v<T, control::Ping>) return "Ping";
            else if constexpr (std::is_same_v<T, control::ContractAssigned>) return "ContractAssigned";
            else return "other";
        },
        c.v);
}

}  // namespace corvexa::kesta::test
