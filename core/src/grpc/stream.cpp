#include "corvexa/grpc/stream.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "corvexa/grpc/classify.hpp"
#include "corvexa/util/text.hpp"
#include "corvexa/util/timeline.hpp"
#include "grpc/call_state.hpp"
#include "grpc/stream_impl.hpp"

namespace corvexa::grpc {

namespace {

using detail::CallState;
using Pieces = std::vector<Piece>;

// Copies the first n buffered bytes without consuming them. Caller holds the lock and
// knows they are there.
void peek(const CallState& st, std::uint8_t* out, std::size_t n) {
    for (const Piece& c : st.chunks) {
        const std::size_t k = std::min(n, c.size());
        out = std::copy_n(c.data(), k, out);
        n -= k;
        if (!n) return;
    }
}

// Removes the first n buffered bytes, into `out` when given. No byte is copied: the
// pieces share the receive buffers they lie in.
void take(CallState& st, std::size_t n, Pieces* out) {
    st.buffered -= n;
    while (n) {
        Piece& f = st.chunks.front();
        if (f.size() <= n) {
            n -= f.size();
            if (out) out->push_back(std::move(f));
            st.chunks.pop_front();
            continue;
        }
        if (out) out->push_back(f.sub(0, n));
        f = f.sub(n, f.size() - n);
        n = 0;
    }
}

const std::string* content_type(const detail::Headers& head) {
    for (const auto& [k, v] : head)
        if (k == "content-type") return &v;
    return nullptr;
}

// "application/grpc", alone or with a subtype ("+proto") or parameters.
bool is_grpc_content_type(std::string_view v) {
    constexpr std::string_view kGrpc = "application/grpc";
    if (v.size() < kGrpc.size() || text::ascii_lower(v.substr(0, kGrpc.size())) != kGrpc) return false;
    return v.size() == kGrpc.size() || v[kGrpc.size()] == '+' || v[kGrpc.size()] == ';';
}

ChannelError rpc_error(std::uint32_t code, std::string message) {
    return classify_status(LayerStatus{code, std::move(message), {}, {}, {}});
}

}  // namespace

ServerStreaming::ServerStreaming(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ServerStreaming::ServerStreaming(ServerStreaming&&) noexcept = default;
ServerStreaming& ServerStreaming::operator=(ServerStreaming&&) noexcept = default;
ServerStreaming::~ServerStreaming() = default;

std::uint64_t ServerStreaming::max_message_size() const noexcept { return impl_->max_message_size; }
bool ServerStreaming::finished() const noexcept { return impl_->done; }

asio::awaitable<std::optional<ServerStreaming::Item>> ServerStreaming::next() {
    Impl& im = *impl_;
    auto fail = [&im](ChannelError e) -> std::optional<Item> {
        im.done = true;
        return Item(std::unexpected(std::move(e)));
    };
    for (;;) {
        if (im.done) co_return std::nullopt;
        std::unique_lock lk(im.st->mu);
        CallState& st = *im.st;
        if (st.deadline_fired) co_return fail({ChannelError::DeadlineElapsed{im.deadline_ms.value_or(0)}});
        if (st.failure && st.broken) co_return fail(classify_status(*st.failure, im.deadline_ms));
        if (!st.trailers_only && st.http_status != 200) {
            LayerStatus s = detail::status_from_block({}, st.http_status);
            co_return fail(classify_status(std::move(s), im.deadline_ms));
        }
        // A page from a proxy or a web server: its body is no gRPC message stream.
        if (!st.trailers_only)
            if (const std::string* type = content_type(st.headers); type && !is_grpc_content_type(*type))
                co_return fail(rpc_error(detail::code_for_http_status(200),
                                         fmt::format("response content-type {:?} is not application/grpc", *type)));
        st.wanted = 5;
        if (st.buffered >= 5) {
            std::array<std::uint8_t, 5> hdr{};
            peek(st, hdr.data(), 5);
            const std::uint64_t len = (std::uint64_t{hdr[1]} << 24) | (std::uint64_t{hdr[2]} << 16) |
                                      (std::uint64_t{hdr[3]} << 8) | hdr[4];
            if (hdr[0] != 0)
                co_return fail(rpc_error(13, "compressed message received, but no compression was negotiated"));
            // INTERNAL, not RESOURCE_EXHAUSTED: the retry policy reads the latter as rate
            // limiting, and a message over the limit would be refused again on every attempt.
            if (len > im.max_message_size)
                co_return fail(rpc_error(13, fmt::format("received message of {} bytes is larger than "
                                                         "max_message_size ({} bytes)",
                                                         len, im.max_message_size)));
            st.wanted = static_cast<std::size_t>(5 + len);
            if (st.buffered >= 5 + len) {
                Pieces pieces;
                take(st, 5, nullptr);
                take(st, len, &pieces);
                const std::size_t owed = st.wanted - st.credited;
                st.credited = 0;
                st.wanted = 5;
                lk.unlock();
                if (owed) (*im.conn)->consumed(im.st, owed);
                util::timeline::note(util::timeline::Mark::framed, len);
                co_return Item(Message{std::move(pieces)});
            }
            if (const std::size_t give = st.credit_wanted()) {
                lk.unlock();
                (*im.conn)->consumed(im.st, give);
                continue;
            }
        }
        if (st.failure) co_return fail(classify_status(*st.failure, im.deadline_ms));
        if (st.ended) {
            if (st.buffered > 0) co_return fail(rpc_error(13, "response ended inside a message"));
            if (!st.trailers_only && !st.has_trailers) co_return fail(rpc_error(13, "response ended without trailers"));
            LayerStatus s = detail::status_from_block(st.trailers_only ? st.headers : st.trailers, st.http_status);
            if (s.code == 0) {
                im.done = true;
                co_return std::nullopt;
            }
            co_return fail(classify_status(std::move(s), im.deadline_ms));
        }
        lk.unlock();
        co_await st.wait();
    }
}

}  // namespace corvexa::grpc
