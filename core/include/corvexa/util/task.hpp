#pragma once
// Spawned tasks and their join handles.
//
// spawn() starts a Task<T> on its own strand of the given executor and returns a JoinHandle.
// Dropping a JoinHandle does NOT cancel the task: it runs on, detached, to its end. Wrap the
// handle in AbortOnDrop where dropping must cancel.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvexa/util/async.hpp"
#include "corvexa/util/detail/wait_core.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::util {

// Why a task has no output: it was aborted (or its join was cancelled), or it ended by an
// exception that escaped its coroutine: an allocation refused (std::bad_alloc) is
// OutOfMemory, any other Failed. `text` names the exception.
struct JoinError {
    enum class Kind : std::uint8_t { Cancelled, Failed, OutOfMemory };
    Kind kind = Kind::Cancelled;
    std::string text;

    bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
    // How an exception that ended a task is reported.
    static JoinError from_exception(std::exception_ptr e);
};

// The Error a call that awaited the task ends with: cancelled_error() for Cancelled,
// Error::OutOfMemory and Error::Internal with the text for the others. A task's failure is
// never dropped on the way to its call.
Error to_error(const JoinError& e);

// The task's own Result, or why there is none.
template <class T>
using JoinResult = std::expected<Result<T>, JoinError>;

namespace detail {

class StrandShelf;

// A task's strand, given back to its event loop's shelf when the task's state goes, for
// the next task to take ready (see task_strand).
class TaskStrand {
public:
    TaskStrand(Executor strand, std::shared_ptr<StrandShelf> shelf) noexcept
        : strand_(std::move(strand)), shelf_(std::move(shelf)) {}
    TaskStrand(TaskStrand&&) noexcept = default;
    TaskStrand& operator=(TaskStrand&&) = delete;
    ~TaskStrand();

    const Executor& executor() const noexcept { return strand_; }

private:
    Executor strand_;
    std::shared_ptr<StrandShelf> shelf_;
};

// Keeps `count` strands ready on the shelf of `loop` (the runtime's event loop), for the
// first tasks to take. Throws std::bad_alloc, with what it made kept.
void keep_strands(const Executor& loop, std::size_t count);

// The part of a task's shared state that does not depend on its output type. Admission is
// "the task has finished", so joiners park in the wait queue until then.
class JoinCore : public WaitCore {
public:
    explicit JoinCore(TaskStrand strand) : strand_(std::move(strand)) {}

    asio::cancellation_slot slot() noexcept { return signal_.slot(); }

    void abort();
    bool finished() const;
    void wait_blocking();
    // Records how the task's coroutine ended; the first call only. Runs on the task's strand.
    void finish(std::exception_ptr e) noexcept;

protected:
    void give_back(std::uint32_t) noexcept override {}
    // The failure to report in place of the output; set once finished.
    std::optional<JoinError> error_;

private:
    bool admit_locked(std::uint32_t) noexcept override { return finished_; }

    TaskStrand strand_;
    asio::cancellation_signal signal_;
    util::CondVar done_cv_;
    bool finished_ = false;
    bool abort_requested_ = false;
};

template <class T>
class JoinState final : public JoinCore {
public:
    using JoinCore::JoinCore;

    void store(Result<T> r) {
        std::lock_guard lk(mu_);
        value_.emplace(std::move(r));
    }

    // The outcome, once finished. The output can be taken once.
    JoinResult<T> take() {
        std::lock_guard lk(mu_);
        if (error_) return std::unexpected(*error_);
        if (!value_) return std::unexpected(JoinError{JoinError::Kind::Failed, "task output already taken"});
        Result<T> out = std::move(*value_);
        value_.reset();
        return out;
    }

private:
    std::optional<Result<T>> value_;
};

// The task's coroutine records its own end, so that nothing of its outcome waits on a
// completion handler that asio may fail to allocate: such a failure then costs the task
// nothing (it escapes the worker's loop, which logs it and runs on).
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<JoinState<T>> st, Task<T> body) {
    std::exception_ptr failure;
    try {
        st->store(co_await std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    st->finish(std::move(failure));
}

// A strand for a task. Over the runtime's own event loop it is a strand of the loop's
// executor itself, which fits the type-erased executor's inline storage: copying the task's
// executor, or asking it for another property (as every wait's work guard does), then
// allocates nothing, so those steps cannot fail for want of memory inside asio's
// non-throwing sections. It is taken from the loop's shelf when one is kept there (the
// strands kept at the runtime's start, then those of tasks whose state has gone): asio's
// own creation of a strand, refused memory part-way, destroys an implementation it never
// set up, which no caller can catch. A task that takes a strand another task used is
// serialised with what that task left on it, never run at the same time. Throws
// std::bad_alloc when a new one cannot be made.
TaskStrand task_strand(const Executor& ex);

// Launches `task` on `strand`, from the strand itself. Launching from another thread makes
// asio hand the new coroutine over to the strand inside a section that must not throw, where
// an allocation refused ends the process; from the strand the hand-over is a direct call,
// and each allocation of the launch is made where its failure can be caught: it then
// finishes `st` with the failure. Throws std::bad_alloc (nothing started) when the hand-over
// to the strand cannot be allocated. The launch's own completion, which has nothing left to
// report, goes to `loop` rather than to the strand: posted to a strand from inside it, it
// would make the strand schedule itself again on its way out, an allocation asio makes
// where a failure cannot be caught.
template <class T>
void launch_on_strand(const Executor& strand, const Executor& loop, std::shared_ptr<JoinState<T>> st,
                      asio::awaitable<void> task) {
    asio::post(strand, [strand, loop, st = std::move(st), task = std::move(task)]() mutable {
        try {
            asio::co_spawn(strand, std::move(task),
                           asio::bind_cancellation_slot(st->slot(), asio::bind_executor(loop, [](std::exception_ptr) {})));
        } catch (...) {
            st->finish(std::current_exception());
        }
    });
}

template <class T>
asio::awaitable<JoinResult<T>> join_task(std::shared_ptr<JoinState<T>> st) {
    const std::error_code ec = co_await st->wait(0);
    if (ec) co_return std::unexpected(JoinError{JoinError::Kind::Cancelled, "join was cancelled"});
    co_return st->take();
}

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    // Requests terminal cancellation of the task; it unwinds at its next wait. Once aborted
    // before it finished, the task reports JoinError Cancelled whatever it returned. No
    // effect on a finished task. Safe from any thread.
    void abort() const { st_->abort(); }
    bool is_finished() const { return st_->finished(); }

    // Waits for the task's end and takes its outcome (once). Cancelling the joining
    // coroutine ends the wait with JoinError Cancelled and leaves the task running.
    asio::awaitable<JoinResult<T>> join() { return detail::join_task<T>(st_); }

    // Blocking form of join() for callers outside the runtime. Never call it on a runtime
    // worker thread: the task may need that thread to finish.
    JoinResult<T> wait() {
        st_->wait_blocking();
        return st_->take();
    }

    bool valid() const noexcept { return st_ != nullptr; }

private:
    template <class U>
    friend JoinHandle<U> spawn(const Executor& ex, Task<U> body);

    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) noexcept : st_(std::move(st)) {}

    std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `body` on a new strand of `ex`. The strand serialises the task with the delivery of
// its cancellation, which the wait primitives rely on. Throws std::bad_alloc when the task
// cannot be allocated on the calling thread; nothing has started then. A start that fails
// for memory on the strand ends the task with JoinError OutOfMemory, as a failure inside
// it does.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> body) {
    detail::TaskStrand taken = detail::task_strand(ex);
    Executor strand = taken.executor();
    auto st = std::make_shared<detail::JoinState<T>>(std::move(taken));
    detail::launch_on_strand(strand, ex, st, detail::run_task<T>(st, std::move(body)));
    return JoinHandle<T>(std::move(st));
}

// Owns a JoinHandle and aborts its task when destroyed. Short of memory to deliver the
// abort, the task is left to run to its end.
template <class T>
class AbortOnDrop {
public:
    explicit AbortOnDrop(JoinHandle<T> handle) noexcept : handle_(std::move(handle)) {}
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            abort();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~AbortOnDrop() { abort(); }

    JoinHandle<T>& handle() noexcept { return handle_; }
    asio::awaitable<JoinResult<T>> join() { return handle_.join(); }

private:
    void abort() const {
        if (handle_.valid()) handle_.abort();
    }

    JoinHandle<T> handle_;
};

}  // namespace corvexa::util
