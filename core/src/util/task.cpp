#include "corvexa/util/task.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <system_error>

namespace corvexa::util::detail {

namespace {

JoinError join_error_from(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted) return {JoinError::Kind::Cancelled, "task was cancelled"};
        return {JoinError::Kind::Failed, std::string("task failed: ") + ex.what()};
    } catch (const std::exception& ex) {
        return {JoinError::Kind::Failed, std::string("task failed: ") + ex.what()};
    } catch (...) {
        return {JoinError::Kind::Failed, "task failed with an unknown exception"};
    }
}

}  // namespace

void JoinCore::abort() {
    {
        std::lock_guard lk(mu_);
        if (finished_ || abort_requested_) return;
        abort_requested_ = true;
    }
    // The signal is emitted on the task's strand, where its slot is also cleared at the end.
    auto self = std::static_pointer_cast<JoinCore>(shared_from_this());
    asio::post(strand_, [self] {
        if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

bool JoinCore::finished() const {
    std::lock_guard lk(mu_);
    return finished_;
}

void JoinCore::wait_blocking() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [this] { return finished_; });
}

void JoinCore::finish(std::exception_ptr e) noexcept {
    signal_.slot().clear();
    std::optional<JoinError> error;
    if (e) error = join_error_from(std::move(e));
    release([&] {
        if (abort_requested_) {
            error_ = JoinError{JoinError::Kind::Cancelled, "task was cancelled"};
        } else {
            error_ = std::move(error);
        }
        finished_ = true;
    });
    done_cv_.notify_all();
}

}  // namespace corvexa::util::detail
