#include "corvexa/util/task.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>

#include <new>
#include <optional>
#include <vector>
#include <system_error>

#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/library_mutex.hpp"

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

using LoopStrand = asio::strand<asio::io_context::executor_type>;

// The strands kept for an event loop's next tasks. Its room is reserved up front, so that
// giving one back allocates nothing; closed with the loop, after which nothing is kept.
class StrandShelf {
public:
    static constexpr std::size_t kRoom = 64;

    StrandShelf() { kept_.reserve(kRoom); }

    std::optional<LoopStrand> take() {
        std::lock_guard lk(mu_);
        if (kept_.empty()) return std::nullopt;
        LoopStrand s = std::move(kept_.back());
        kept_.pop_back();
        return s;
    }
    // False when there is no room (or the loop has gone): the caller keeps `s`.
    bool keep(LoopStrand& s) noexcept {
        std::lock_guard lk(mu_);
        if (closed_ || kept_.size() == kept_.capacity()) return false;
        kept_.push_back(std::move(s));
        return true;
    }
    void close() noexcept {
        std::vector<LoopStrand> gone;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            gone.swap(kept_);
        }
    }

private:
    util::Mutex mu_;
    bool closed_ = false;
    std::vector<LoopStrand> kept_;
};

namespace {

// The shelf as a service of the loop: services shut down before any goes, so its strands
// are let go of while the loop's strand service still exists.
class StrandShelfService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit StrandShelfService(asio::execution_context& owner)
        : asio::execution_context::service(owner), shelf(std::make_shared<StrandShelf>()) {}

    const std::shared_ptr<StrandShelf> shelf;

private:
    void shutdown() override { shelf->close(); }
};

asio::execution_context::id StrandShelfService::id;

std::shared_ptr<StrandShelf> shelf_of(const asio::io_context::executor_type& loop) {
    // A strand first, so that the loop's strand service is registered before the shelf's
    // and outlives it.
    (void)asio::use_service<asio::detail::strand_executor_service>(loop.context());
    return asio::use_service<StrandShelfService>(loop.context()).shelf;
}

std::optional<asio::io_context::executor_type> loop_of(const Executor& ex) {
    if (const auto* loop = ex.target<asio::io_context::executor_type>()) return *loop;
    if (const auto* strand = ex.target<LoopStrand>()) return strand->get_inner_executor();
    return std::nullopt;
}

}  // namespace

TaskStrand::~TaskStrand() {
    if (!shelf_) return;
    if (auto* s = strand_.target<LoopStrand>()) {
        LoopStrand kept = *s;
        strand_ = Executor();
        (void)shelf_->keep(kept);
    }
}

TaskStrand task_strand(const Executor& ex) {
    const std::optional<asio::io_context::executor_type> loop = loop_of(ex);
    if (!loop) return TaskStrand(asio::make_strand(ex), nullptr);
    std::shared_ptr<StrandShelf> shelf = shelf_of(*loop);
    if (std::optional<LoopStrand> kept = shelf->take()) return TaskStrand(Executor(std::move(*kept)), std::move(shelf));
    return TaskStrand(Executor(asio::make_strand(*loop)), std::move(shelf));
}

void keep_strands(const Executor& loop, std::size_t count) {
    const std::optional<asio::io_context::executor_type> l = loop_of(loop);
    if (!l) return;
    std::shared_ptr<StrandShelf> shelf = shelf_of(*l);
    for (std::size_t i = 0; i < count; ++i) {
        LoopStrand s = asio::make_strand(*l);
        if (!shelf->keep(s)) return;
    }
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
        asio::post(strand_.executor(), [self] {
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
