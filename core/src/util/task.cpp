#include "corvexa/util/task.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>

#include <new>
#include <system_error>

#include "corvexa/util/cancelled.hpp"

namespace corvexa::util {

JoinError JoinError::from_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::bad_alloc& ex) {
        return {Kind::OutOfMemory, std::string("task failed: could not allocate memory (") + ex.what() + ")"};
    } catch (const std::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted) return {Kind::Cancelled, "task was cancelled"};
        return {Kind::Failed, std::string("task failed: ") + ex.what()};
    } catch (const std::exception& ex) {
        return {Kind::Failed, std::string("task failed: ") + ex.what()};
    } catch (...) {
        return {Kind::Failed, "task failed with an unknown exception"};
    }
}

Error to_error(const JoinError& e) {
    switch (e.kind) {
        case JoinError::Kind::Cancelled: return cancelled_error();
        case JoinError::Kind::OutOfMemory:
            // No text: the task's end could not allocate one (JoinCore::finish).
            return Error::OutOfMemory{e.text.empty() ? "task failed: could not allocate memory (std::bad_alloc)" : e.text};
        case JoinError::Kind::Failed: break;
    }
    return Error::Internal{e.text};
}

}  // namespace corvexa::util

namespace corvexa::util::detail {

Executor task_strand(const Executor& ex) {
    if (const auto* loop = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*loop);
    if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(ex);
}

void JoinCore::abort() {
    {
        std::lock_guard lk(mu_);
        if (finished_ || abort_requested_) return;
        abort_requested_ = true;
    }
    // The signal is emitted on the task's strand, where its slot is also cleared at the end.
    auto self = std::static_pointer_cast<JoinCore>(shared_from_this());
    try {
        asio::post(strand_, [self] {
            if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
        });
    } catch (const std::bad_alloc&) {
        // No memory to hand the signal over: the task runs to its end and reports its own
        // outcome. Abort is called from destructors (AbortOnDrop), which must not throw.
        std::lock_guard lk(mu_);
        abort_requested_ = false;
    }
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
    // A launch whose completion could not be allocated after the task had recorded its end
    // reports that failure too; the end recorded first stands.
    if (finished()) return;
    signal_.slot().clear();
    // The outcomes' texts are made here, outside the lock. Short of memory for one, the
    // outcome keeps its kind without a text (a failure becomes OutOfMemory, which
    // to_error() names): this is the task's completion, which must not throw.
    std::optional<JoinError> error;
    if (e) {
        try {
            error = JoinError::from_exception(std::move(e));
        } catch (const std::bad_alloc&) {
            error = JoinError{JoinError::Kind::OutOfMemory, {}};
        }
    }
    JoinError cancelled{JoinError::Kind::Cancelled, {}};
    try {
        cancelled.text = "task was cancelled";
    } catch (const std::bad_alloc&) {
    }
    release([&] {
        if (abort_requested_) {
            error_ = std::move(cancelled);
        } else {
            error_ = std::move(error);
        }
        finished_ = true;
    });
    done_cv_.notify_all();
}

}  // namespace corvexa::util::detail
