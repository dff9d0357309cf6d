#include "support/blocking.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <cstdint>

#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/use_op.hpp"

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

namespace {

// The end of a job on the waiting thread, told to the coroutine that waits for it. The
// waiting thread only writes to an event descriptor, which cannot fail for want of memory:
// a resumption posted from that thread would allocate there, and a refused allocation
// would destroy the handler, and the task's coroutine stack with it, on that thread,
// without the interpreter lock and off the task's strand. The runtime's reactor reads the
// descriptor and resumes the coroutine on its own executor.
class JobEnd {
public:
    explicit JobEnd(int fd) noexcept : fd_(fd) {}
    JobEnd(const JobEnd&) = delete;
    JobEnd& operator=(const JobEnd&) = delete;
    ~JobEnd() { ::close(fd_); }

    int fd() const noexcept { return fd_; }
    void tell() const noexcept {
        const std::uint64_t one = 1;
        // A full counter (2^64 - 2 unread ends) cannot happen: each end is read once.
        (void)!::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

}  // namespace

util::Task<void> CallerThread::run(std::function<void()> job) const {
    auto executor = co_await asio::this_coro::executor;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) co_return fail(Error::io(IoError::from_errno(errno)));
    auto end = std::make_shared<JobEnd>(fd);
    // The reader works on a duplicate, which it closes itself; the job's side stays open
    // for as long as the job may still write.
    asio::posix::stream_descriptor reader(executor);
    {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) co_return fail(Error::io(IoError::from_errno(errno)));
        reader.assign(copy);
    }
    point_->post([end, job = std::move(job)] {
        job();
        end->tell();
    });
    std::uint64_t count = 0;
    std::error_code ec;
    co_await asio::async_read(reader, asio::buffer(&count, sizeof count),
                              asio::redirect_error(util::use_op, ec));
    if (ec) co_return fail(util::cancelled_error());
    co_return Result<void>{};
}

}  // namespace corvexa::python
