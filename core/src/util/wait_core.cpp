#include "corvexa/util/detail/wait_core.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include <utility>

#include "corvexa/util/use_op.hpp"

namespace corvexa::util::detail {

template <class Handler>
struct WaiterFor final : Waiter {
    Handler handler;
    asio::cancellation_slot slot;

    explicit WaiterFor(Handler h) : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}

    void complete(std::error_code ec) noexcept override {
        auto ex = asio::get_associated_executor(handler);
        // The hook in the slot points at this waiter, so it goes only after the slot is
        // cleared, on the coroutine's own executor where the hook would also run.
        asio::post(ex, [self = std::unique_ptr<WaiterFor>(this), ec]() mutable {
            self->slot.clear();
            Handler h = std::move(self->handler);
            self.reset();
            std::move(h)(ec);
        });
    }

    void discard() noexcept override {
        slot.clear();
        delete this;
    }
};

namespace {

struct CancelHook {
    std::shared_ptr<WaitCore> core;
    Waiter* waiter;

    void operator()(asio::cancellation_type_t type) const {
        if (type != asio::cancellation_type::none) core->cancel(waiter);
    }
};

}  // namespace

WaitCore::~WaitCore() {
    // Only waiters without a cancellation hook can still be here: a hook keeps the core alive.
    while (head_ != nullptr) {
        Waiter* w = head_;
        unlink_locked(w);
        w->discard();
    }
}

asio::awaitable<std::error_code> WaitCore::wait(std::uint32_t kind) {
    if (try_enter(kind)) co_return std::error_code{};
    const std::shared_ptr<WaitCore> keep_alive = shared_from_this();
    std::error_code ec;
    auto token = asio::redirect_error(util::use_op, ec);
    // The initiation captures only trivially destructible values: g++ 12 destroys
    // temporaries of a full-expression that contains co_await twice.
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [core = this, kind](auto handler) {
            auto* w = new WaiterFor<decltype(handler)>(std::move(handler));
            w->kind = kind;
            if (w->slot.is_connected()) w->slot.template emplace<CancelHook>(core->shared_from_this(), w);
            core->park(w);
        },
        token);
    co_return ec;
}

bool WaitCore::try_enter(std::uint32_t kind) {
    std::lock_guard lk(mu_);
    return head_ == nullptr && admit_locked(kind);
}

std::size_t WaitCore::waiting() const {
    std::lock_guard lk(mu_);
    return count_;
}

void WaitCore::park(Waiter* w) noexcept {
    {
        std::lock_guard lk(mu_);
        if (head_ != nullptr || !admit_locked(w->kind)) {
            push_back_locked(w);
            return;
        }
    }
    w->complete({});
}

void WaitCore::cancel(Waiter* w) noexcept {
    Waiter* ready = nullptr;
    {
        std::lock_guard lk(mu_);
        if (!w->queued) return;  // already admitted; its resumption is on its way
        unlink_locked(w);
        ready = collect_admitted_locked();
    }
    w->complete(asio::error::operation_aborted);
    complete_chain(ready);
}

Waiter* WaitCore::collect_admitted_locked() noexcept {
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    while (head_ != nullptr && admit_locked(head_->kind)) {
        Waiter* w = head_;
        unlink_locked(w);
        (last != nullptr ? last->next : first) = w;
        last = w;
    }
    return first;
}

void WaitCore::complete_chain(Waiter* chain) noexcept {
    while (chain != nullptr) {
        Waiter* next = chain->next;
        chain->complete({});
        chain = next;
    }
}

void WaitCore::push_back_locked(Waiter* w) noexcept {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = w;
    tail_ = w;
    w->queued = true;
    ++count_;
}

void WaitCore::unlink_locked(Waiter* w) noexcept {
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
    --count_;
}

}  // namespace corvexa::util::detail
