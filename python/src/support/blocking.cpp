#include "support/blocking.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/channel.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

thread_local int t_delivery_depth = 0;

constexpr std::chrono::milliseconds kSlice{20};

}  // namespace

int delivery_handler_depth() noexcept { return t_delivery_depth; }

DeliveryHandlerCall::DeliveryHandlerCall() noexcept { ++t_delivery_depth; }
DeliveryHandlerCall::~DeliveryHandlerCall() { --t_delivery_depth; }

void refuse_inside_delivery_handler() {
    if (t_delivery_depth != 0)
        PyErr(exception_class(ExcClass::VelquorError).ptr(), kDeliveryHandlerRefusal).raise();
}

namespace detail {

void WaitPoint::mark_ended() noexcept {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

void WaitPoint::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
}

WaitPoint::Wake WaitPoint::wait_until(std::chrono::steady_clock::time_point deadline, std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return ended_ || !jobs_.empty(); });
    if (ended_) return Wake::Ended;
    if (jobs_.empty()) return Wake::Deadline;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return Wake::Job;
}

bool WaitPoint::wait_ended(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return ended_; });
}

void RaisedException::raise() && {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    throw nb::python_error();
}

std::optional<RaisedException> wait_checking_signals(WaitPoint& point) {
    // A slice counts from the end of the previous signal check; jobs run inside it
    // without moving its end.
    auto slice_end = std::chrono::steady_clock::now() + kSlice;
    for (;;) {
        std::function<void()> job;
        switch (point.wait_until(slice_end, job)) {
            case WaitPoint::Wake::Ended: return std::nullopt;
            case WaitPoint::Wake::Job: job(); continue;
            case WaitPoint::Wake::Deadline: break;
        }
        {
            // A thread that can no longer enter Python (shutdown has begun) just keeps waiting.
            std::optional<PythonEntry> entry = PythonEntry::enter();
            if (entry && PyErr_CheckSignals() != 0) {
                RaisedException e;
                PyErr_Fetch(&e.type, &e.value, &e.traceback);
                return e;
            }
        }
        slice_end = std::chrono::steady_clock::now() + kSlice;
    }
}

void raise_missing_result() {
    PyErr_SetString(PyExc_RuntimeError, "the request ended without a result");
    throw nb::python_error();
}

}  // namespace detail

util::Task<void> CallerThread::run(std::function<void()> job) const {
    auto executor = co_await asio::this_coro::executor;
    // Capacity 1: the waiting thread's single send never blocks it.
    auto done = std::make_shared<util::Channel<bool>>(executor, 1);
    point_->post([done, job = std::move(job)] {
        job();
        (void)done->try_send(std::error_code{}, true);
    });
    std::error_code ec;
    co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(util::cancelled_error());
    co_return Result<void>{};
}

}  // namespace corvexa::python
