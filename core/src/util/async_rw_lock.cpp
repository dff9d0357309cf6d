#include "corvexa/util/async_rw_lock.hpp"

#include "util/enter.hpp"

namespace corvexa::util {

namespace detail {

namespace {
constexpr std::uint32_t kRead = 0;
constexpr std::uint32_t kWrite = 1;
}  // namespace

class RwLockCore final : public WaitCore {
public:
    void give_back(std::uint32_t kind) noexcept override {
        release([this, kind] {
            if (kind == kWrite) {
                writing_ = false;
            } else {
                --readers_;
            }
        });
    }

private:
    bool admit_locked(std::uint32_t kind) noexcept override {
        if (writing_) return false;
        if (kind == kRead) {
            ++readers_;
            return true;
        }
        if (readers_ != 0) return false;
        writing_ = true;
        return true;
    }

    std::size_t readers_ = 0;
    bool writing_ = false;
};

}  // namespace detail

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<detail::RwLockCore>()) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<Result<ReadGuard>> AsyncRwLock::read() { return detail::enter<ReadGuard>(core_, detail::kRead); }
asio::awaitable<Result<WriteGuard>> AsyncRwLock::write() { return detail::enter<WriteGuard>(core_, detail::kWrite); }
std::optional<ReadGuard> AsyncRwLock::try_read() { return detail::try_enter<ReadGuard>(core_, detail::kRead); }
std::optional<WriteGuard> AsyncRwLock::try_write() { return detail::try_enter<WriteGuard>(core_, detail::kWrite); }
std::size_t AsyncRwLock::waiting() const { return core_->waiting(); }

}  // namespace corvexa::util
