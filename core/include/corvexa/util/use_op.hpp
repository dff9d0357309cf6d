#pragma once
// The completion token every awaited operation of the core takes in place of
// asio::use_awaitable: `co_await timer.async_wait(util::use_op)`, and under the adapters
// (`as_tuple(util::use_op)`, `redirect_error(util::use_op, ec)`) alike.
//
// Asio starts an awaited operation once the coroutine has suspended, inside a step that must
// not throw, so an operation whose memory (its own, its cancellation handler's, a timer
// queue's slot) is refused there ended the process. This token starts it inside a guard: a
// refusal, or any other exception of the start, is thrown at the `co_await` instead, with
// nothing of the operation left running, where the coroutine's own handling (a task's end
// with OutOfMemory, a blocking call's MemoryError) takes it.
//
// The handler the operation holds is a pointer to a slot in the awaiting frame, which holds
// the coroutine's stack while the operation is out; so the slot outlives every handler that
// can reach it. A handler the operation drops without calling it lets the stack go as
// asio's own handler does (the operation abandoned, as at the runtime's end), unless it is
// dropped by an exception on its way (a completion asio could not hand over to the
// coroutine's executor for want of memory): the coroutine then resumes on its executor
// with std::bad_alloc, so that its task ends and no caller waits for ever. While the start
// runs, the handlers it makes and drops are counted on the starting thread: when the start
// throws, the coroutine resumes with the exception only once no handler is left that could
// still resume it (an operation that took the handler and went on holds it, and completes
// it later as usual).
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvexa::util {

struct use_op_t {};
inline constexpr use_op_t use_op{};

namespace detail {

// The coroutine's stack while its operation is out, and how to resume it with an exception.
template <class... Ts>
class OpResumer : public asio::detail::awaitable_handler<asio::any_io_executor, Ts...> {
    using Base = asio::detail::awaitable_handler<asio::any_io_executor, Ts...>;

public:
    using Base::Base;

    void fail(std::exception_ptr e) {
        auto* frame = this->frame();
        frame->attach_thread(this);
        frame->set_except(std::move(e));
        frame->clear_cancellation_slot();
        frame->pop_frame();
        this->pump();
    }
};

template <class... Ts>
struct OpSlot {
    std::optional<OpResumer<Ts...>> resumer;

    OpResumer<Ts...> take() noexcept {
        OpResumer<Ts...> r(std::move(*resumer));
        resumer.reset();
        return r;
    }
};

// The start in progress on this thread: which slot, how many of its handlers are alive,
// and whether one was called. Lives on the starting thread's stack for the start's length.
struct OpStart {
    const void* slot;
    int live = 0;
    bool called = false;
    OpStart* outer;
};
inline thread_local OpStart* t_op_start = nullptr;

inline OpStart* op_start_of(const void* slot) noexcept {
    for (OpStart* s = t_op_start; s != nullptr; s = s->outer)
        if (s->slot == slot) return s;
    return nullptr;
}

template <class... Ts>
class OpHandler {
public:
    using executor_type = asio::any_io_executor;
    using cancellation_slot_type = asio::cancellation_slot;

    explicit OpHandler(OpSlot<Ts...>* slot) noexcept : slot_(slot) {
        if (OpStart* s = op_start_of(slot_)) ++s->live;
    }
    OpHandler(OpHandler&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    OpHandler& operator=(OpHandler&&) = delete;
    ~OpHandler() {
        if (slot_ == nullptr) return;
        if (OpStart* s = op_start_of(slot_)) {
            // Dropped while the start runs: the start resumes the coroutine if it throws.
            --s->live;
            return;
        }
        if (std::uncaught_exceptions() > 0) {
            // Dropped by a completion that failed on its way to the coroutine (asio, short of
            // memory for the hop onto the coroutine's executor, lets the exception out and the
            // handler go): the coroutine resumes there with std::bad_alloc at its co_await,
            // rather than being unwound with its task unfinished and its caller waiting.
            try {
                const asio::any_io_executor ex = slot_->resumer->get_executor();
                asio::post(ex, [r = slot_->take()]() mutable { r.fail(std::make_exception_ptr(std::bad_alloc())); });
                return;
            } catch (...) {  // NOLINT(bugprone-empty-catch): no memory for that either: unwound below
            }
            if (!slot_->resumer) return;
        }
        // Abandoned (as at the runtime's end): the stack goes as asio lets an abandoned
        // coroutine go.
        (void)slot_->take();
    }

    executor_type get_executor() const noexcept { return slot_->resumer->get_executor(); }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_->resumer->get_cancellation_slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
        auto* slot = std::exchange(slot_, nullptr);
        if (OpStart* s = op_start_of(slot)) {
            // The coroutine goes on from here: its frame, and so the slot, may go with it,
            // and another frame may take the slot's address before the start returns.
            --s->live;
            s->called = true;
            s->slot = nullptr;
        }
        slot->take()(std::forward<Args>(args)...);
    }

private:
    OpSlot<Ts...>* slot_;
};

}  // namespace detail
}  // namespace corvexa::util

namespace asio {

template <typename R, typename... Args>
class async_result<corvexa::util::use_op_t, R(Args...)> {
    using Slot = corvexa::util::detail::OpSlot<std::decay_t<Args>...>;
    using Handler = corvexa::util::detail::OpHandler<std::decay_t<Args>...>;

public:
    using return_type = typename corvexa::util::detail::OpResumer<std::decay_t<Args>...>::awaitable_type;

    template <typename Initiation, typename... InitArgs>
    static return_type initiate(Initiation initiation, corvexa::util::use_op_t, InitArgs... args) {
        Slot slot;
        co_await [&](auto* frame) { return start(frame, slot, initiation, args...); };
        for (;;) {}  // Never reached: the handler resumes the caller, past this frame.
    }

private:
    template <typename Initiation, typename... InitArgs>
    static detail::awaitable_thread<any_io_executor>* start(detail::awaitable_frame_base<any_io_executor>* frame,
                                                            Slot& slot, Initiation& initiation,
                                                            InitArgs&... args) noexcept {
        slot.resumer.emplace(frame->detach_thread());
        corvexa::util::detail::OpStart here{&slot, 0, false, corvexa::util::detail::t_op_start};
        corvexa::util::detail::t_op_start = &here;
        try {
            std::move(initiation)(Handler(&slot), std::move(args)...);
            // The operation may have completed on another thread already: the frame and
            // the slot are no longer this step's to touch.
            corvexa::util::detail::t_op_start = here.outer;
        } catch (...) {
            corvexa::util::detail::t_op_start = here.outer;
            if (here.live == 0 && !here.called) slot.take().fail(std::current_exception());
        }
        return nullptr;
    }
};

}  // namespace asio
