#include "corvexa/kesta/command_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "corvexa/util/stop.hpp"

namespace corvexa::kesta {

struct IoCommandQueue::Sender::Token {
    std::shared_ptr<IoCommandQueue> queue;
    ~Token() {
        if (queue) queue->close();
    }
};

IoCommandQueue::IoCommandQueue(std::size_t max_requests, Duration stall_bound)
    : max_requests_(max_requests),
      stall_bound_(stall_bound),
      seen_at_(Clock::now()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

IoCommandQueue::~IoCommandQueue() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void IoCommandQueue::wake() noexcept {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never, in practice) still leaves the descriptor readable.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void IoCommandQueue::clear_wake() noexcept {
    if (wake_fd_ < 0) return;
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

std::pair<std::shared_ptr<IoCommandQueue>, IoCommandQueue::Sender> IoCommandQueue::create(std::size_t max_requests,
                                                                                           Duration stall_bound) {
    std::shared_ptr<IoCommandQueue> queue(new IoCommandQueue(max_requests, stall_bound));
    Sender sender;
    sender.queue_ = queue;
    sender.token_ = std::make_shared<Sender::Token>();
    sender.token_->queue = queue;
    return {queue, std::move(sender)};
}

namespace {

bool is_ping(const io_command::WriteFrame& frame) noexcept {
    return frame.code == static_cast<std::uint8_t>(kvbe::StreamMsgType::Ping);
}

// The requests a command holds: each frame but a ping's; the stop holds none.
std::size_t requests_in(const IoCommand& command) noexcept {
    if (const auto* many = std::get_if<io_command::WriteFrames>(&command)) return many->frames.size();
    if (const auto* one = std::get_if<io_command::WriteFrame>(&command)) return is_ping(*one) ? 0 : 1;
    return 0;
}

bool holds_ping(const IoCommand& command) noexcept {
    const auto* one = std::get_if<io_command::WriteFrame>(&command);
    return one != nullptr && is_ping(*one);
}

}  // namespace

std::expected<void, IoCommandQueue::SendError> IoCommandQueue::Sender::try_send(IoCommand command, Room* room) const {
    return queue_->try_send(std::move(command), room);
}

bool IoCommandQueue::count_locked(std::size_t n, Room* room) noexcept {
    if (room != nullptr && room->queue_.get() == this && room->n_ >= n) {
        room->n_ -= n;
        held_ -= n;
        return true;
    }
    if (n > max_requests_ - requests_) return false;
    requests_ += n;
    return true;
}

std::expected<void, IoCommandQueue::SendError> IoCommandQueue::try_send(IoCommand command, Room* room) {
    bool wake_reader = false;
    {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(SendError::Closed);
        if (holds_ping(command)) {
            if (pings_ >= kMaxQueuedPings) return std::unexpected(SendError::Full);
            ++pings_;
        } else if (const std::size_t n = requests_in(command); n > 0) {
            if (!count_locked(n, room)) return std::unexpected(SendError::Full);
        }
        // The reader sleeps only on an empty queue or on a socket without room; a stop
        // must reach it in either case.
        wake_reader = queue_.empty() || std::holds_alternative<io_command::Shutdown>(command);
        queue_.push_back(std::move(command));
    }
    if (wake_reader) wake();
    return {};
}

std::expected<void, IoCommandQueue::SendError> IoCommandQueue::Sender::try_send_joined(io_command::WriteFrame frame,
                                                                                       Room* room) const {
    return queue_->try_send_joined(std::move(frame), room);
}

std::expected<void, IoCommandQueue::SendError> IoCommandQueue::try_send_joined(io_command::WriteFrame frame, Room* room) {
    auto sent = join_locked(std::move(frame), room);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) wake();
    return {};
}

std::expected<bool, IoCommandQueue::SendError> IoCommandQueue::join_locked(io_command::WriteFrame frame, Room* room) {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(SendError::Closed);
    if (!count_locked(1, room)) return std::unexpected(SendError::Full);
    if (!queue_.empty()) {
        IoCommand& back = queue_.back();
        if (auto* many = std::get_if<io_command::WriteFrames>(&back); many && many->frames.size() < kJoinLimit) {
            many->frames.push_back(std::move(frame));
            return false;
        }
        if (auto* one = std::get_if<io_command::WriteFrame>(&back); one && !is_ping(*one)) {
            io_command::WriteFrames joined;
            joined.frames.reserve(2);
            joined.frames.push_back(std::move(*one));
            joined.frames.push_back(std::move(frame));
            back = std::move(joined);
            return false;
        }
    }
    const bool was_empty = queue_.empty();  // its reader may be asleep
    queue_.push_back(std::move(frame));
    return was_empty;
}

std::expected<IoCommandQueue::Room, IoCommandQueue::RoomWait> IoCommandQueue::Sender::reserve(
    std::size_t n, const std::function<bool()>& stopped, const std::function<bool()>& connected) const {
    return queue_->reserve(queue_, n, stopped, connected);
}

bool IoCommandQueue::stalled_locked(Clock::time_point now, bool connected) noexcept {
    // While the session reconnects the io thread is away from the queue by design: the
    // clock starts again once it is connected.
    if (!connected || visits_ != seen_visits_) {
        seen_visits_ = visits_;
        seen_at_ = now;
        return false;
    }
    const Clock::time_point wrote{Clock::duration(write_progress_.load(std::memory_order_relaxed))};
    return now - std::max(seen_at_, wrote) >= stall_bound_.to_chrono();
}

std::expected<IoCommandQueue::Room, IoCommandQueue::RoomWait> IoCommandQueue::reserve(
    const std::shared_ptr<IoCommandQueue>& self, std::size_t n, const std::function<bool()>& stopped,
    const std::function<bool()>& connected) {
    std::unique_lock lk(mu_);
    while (true) {
        if (closed_) return std::unexpected(RoomWait::Closed);
        if (n <= max_requests_ - requests_) {
            requests_ += n;
            held_ += n;
            Room room;
            room.queue_ = self;
            room.n_ = n;
            return room;
        }
        if (stopped()) return std::unexpected(RoomWait::Stopped);
        if (stalled_locked(Clock::now(), connected())) return std::unexpected(RoomWait::Stalled);
        room_.wait_for(lk, util::kStopSlice);
    }
}

void IoCommandQueue::Room::release() noexcept {
    if (queue_ && n_ > 0) queue_->give_back(n_);
    n_ = 0;
    queue_.reset();
}

void IoCommandQueue::give_back(std::size_t n) noexcept {
    {
        std::lock_guard lk(mu_);
        held_ -= n;
        requests_ -= n;
    }
    room_.notify_all();
}

void IoCommandQueue::take_locked(const IoCommand& command) noexcept {
    if (holds_ping(command)) {
        --pings_;
        return;
    }
    requests_ -= requests_in(command);
}

IoCommandQueue::Received IoCommandQueue::try_recv() {
    Received out;
    {
        std::lock_guard lk(mu_);
        ++visits_;
        if (queue_.empty()) {
            out.closed = closed_;
            return out;
        }
        out.command.emplace(std::move(queue_.front()));
        queue_.pop_front();
        take_locked(*out.command);
    }
    if (requests_in(*out.command) > 0) room_.notify_all();
    return out;
}

std::size_t IoCommandQueue::drop_queued() noexcept {
    std::deque<IoCommand> dropped;
    std::size_t requests = 0;
    {
        std::lock_guard lk(mu_);
        dropped.swap(queue_);
        requests = requests_ - held_;
        requests_ = held_;
        pings_ = 0;
        ++visits_;
    }
    room_.notify_all();
    return requests;  // the commands are released here, outside the lock
}

std::size_t IoCommandQueue::queued_requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

void IoCommandQueue::close() noexcept {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    room_.notify_all();
    wake();
}

}  // namespace corvexa::kesta
