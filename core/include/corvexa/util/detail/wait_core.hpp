#pragma once
// The machinery shared by the async wait primitives: a lock, a FIFO of parked coroutines and
// an admission rule that each primitive supplies. Not for direct use.
//
// A parked coroutine is resumed by posting to its own executor, never inline in the thread
// that released the resource. Cancellation of the awaiting coroutine (any type: a wait has
// no side effect to undo) unlinks its waiter and resumes it with operation_aborted; the
// waiters behind it are then re-examined, so a cancelled head never blocks the queue.
//
// Cancellation is delivered safely only when the awaiting coroutine runs on a strand (every
// task started with util::spawn does), because Asio's cancellation slots are not
// synchronised against the completion of the operation they belong to.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::util::detail {

struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::uint32_t kind = 0;  // the primitive's request kind (e.g. read or write)
    bool queued = false;

    // Resumes the parked coroutine with `ec` and destroys the waiter. Must be called without
    // the core's lock held.
    virtual void complete(std::error_code ec) noexcept = 0;
    // Destroys the waiter without resuming its coroutine (the core is going away).
    virtual void discard() noexcept = 0;

protected:
    ~Waiter() = default;
};

class WaitCore : public std::enable_shared_from_this<WaitCore> {
public:
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;
    virtual ~WaitCore();

    // Waits until the admission rule lets a request of `kind` in, in arrival order. Returns
    // no error once admitted (the resource is then taken) or operation_aborted when the
    // awaiting coroutine was cancelled while parked (nothing taken).
    asio::awaitable<std::error_code> wait(std::uint32_t kind);

    // Admits a request of `kind` only if nobody is parked and the rule allows it now.
    bool try_enter(std::uint32_t kind);

    std::size_t waiting() const;

    // Called by the cancellation hook of a parked waiter.
    void cancel(Waiter* w) noexcept;

    // Returns what an admitted request of `kind` took (see Lease).
    virtual void give_back(std::uint32_t kind) noexcept = 0;

protected:
    WaitCore() = default;

    // The admission rule: takes the resource for one request of `kind` and returns true, or
    // returns false and changes nothing. Called with mu_ held.
    virtual bool admit_locked(std::uint32_t kind) noexcept = 0;

    // Gives the resource back through `update` (run under the lock), then resumes every
    // parked waiter that is now admitted, in order, stopping at the first that is not.
    template <class F>
    void release(F&& update) noexcept {
        Waiter* ready = nullptr;
        {
            std::lock_guard lk(mu_);
            update();
            ready = collect_admitted_locked();
        }
        complete_chain(ready);
    }

    mutable util::Mutex mu_;

private:
    void park(Waiter* w) noexcept;
    Waiter* collect_admitted_locked() noexcept;
    static void complete_chain(Waiter* chain) noexcept;

    void push_back_locked(Waiter* w) noexcept;
    void unlink_locked(Waiter* w) noexcept;

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t count_ = 0;
};

// What a WaitCore admitted, given back when the lease is destroyed or reset. Keeps the core
// alive, so a guard may outlive the primitive object that issued it.
class Lease {
public:
    Lease() noexcept = default;
    Lease(std::shared_ptr<WaitCore> core, std::uint32_t kind) noexcept : core_(std::move(core)), kind_(kind) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
            kind_ = other.kind_;
        }
        return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    // Gives the resource back now; the lease is empty afterwards.
    void reset() noexcept {
        if (auto core = std::move(core_)) core->give_back(kind_);
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    std::shared_ptr<WaitCore> core_;
    std::uint32_t kind_ = 0;
};

}  // namespace corvexa::util::detail
