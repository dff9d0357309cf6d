#include "corvexa/util/semaphore.hpp"

#include "util/enter.hpp"

namespace corvexa::util {

namespace detail {

class SemaphoreCore final : public WaitCore {
public:
    explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

    std::size_t available() const {
        std::lock_guard lk(mu_);
        return permits_;
    }
    void give_back(std::uint32_t) noexcept override {
        release([this] { ++permits_; });
    }

private:
    bool admit_locked(std::uint32_t) noexcept override {
        if (permits_ == 0) return false;
        --permits_;
        return true;
    }

    std::size_t permits_;
};

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
Semaphore::~Semaphore() = default;

asio::awaitable<Result<SemaphorePermit>> Semaphore::acquire() { return detail::enter<SemaphorePermit>(core_, 0); }
std::optional<SemaphorePermit> Semaphore::try_acquire() { return detail::try_enter<SemaphorePermit>(core_, 0); }
std::size_t Semaphore::available() const { return core_->available(); }
std::size_t Semaphore::waiting() const { return core_->waiting(); }

}  // namespace corvexa::util
