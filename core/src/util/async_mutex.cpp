#include "corvexa/util/async_mutex.hpp"

#include "util/enter.hpp"

namespace corvexa::util {

namespace detail {

class MutexCore final : public WaitCore {
public:
    bool is_locked() const {
        std::lock_guard lk(mu_);
        return locked_;
    }
    void give_back(std::uint32_t) noexcept override {
        release([this] { locked_ = false; });
    }

private:
    bool admit_locked(std::uint32_t) noexcept override { return !std::exchange(locked_, true); }

    bool locked_ = false;
};

}  // namespace detail

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<Result<MutexGuard>> AsyncMutex::lock() { return detail::enter<MutexGuard>(core_, 0); }
std::optional<MutexGuard> AsyncMutex::try_lock() { return detail::try_enter<MutexGuard>(core_, 0); }
bool AsyncMutex::is_locked() const { return core_->is_locked(); }
std::size_t AsyncMutex::waiting() const { return core_->waiting(); }

}  // namespace corvexa::util
