// The nghttp2 session of a connection: its callbacks, which turn the server's frames into
// what the calls read, and the bounds on what a server may send (informational heads,
// frames for streams that are over, frames that carry nothing, a request held without
// credit).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <fmt/format.h>
#include <string>

#include "corvexa/observability/log.hpp"
#include "grpc/connection_impl.hpp"

namespace corvexa::grpc::detail {

namespace {

constexpr std::string_view kTarget = "corvexa::grpc::connection";

// A stream that nghttp2 reset over what the server sent on it: named by what the session
// refused (`invalid`, an nghttp2_error) or else by the code.
H2Error stream_fault(std::uint32_t code, int invalid) {
    if (invalid != 0) return server_fault(code, nghttp2_strerror(invalid));
    if (code == NGHTTP2_FLOW_CONTROL_ERROR) return server_fault(code, "DATA past the stream's flow-control window");
    if (code == NGHTTP2_PROTOCOL_ERROR) return server_fault(code, "a response that breaks HTTP/2's rules for messages");
    return server_fault(code, {});
}

}  // namespace

H2Error server_fault(std::uint32_t code, std::string_view reason) {
    if (reason.empty()) {
        switch (code) {
            case NGHTTP2_FLOW_CONTROL_ERROR: reason = "flow control violated"; break;
            case NGHTTP2_FRAME_SIZE_ERROR: reason = "a frame of an invalid length"; break;
            case NGHTTP2_COMPRESSION_ERROR: reason = "a header block that does not decode"; break;
            default: break;
        }
    }
    const std::string_view name = h2_code_name(code);
    return H2Error{H2Error::Kind::Violation, code,
                   reason.empty() ? fmt::format("the server broke the HTTP/2 protocol ({})", name)
                                  : fmt::format("the server broke the HTTP/2 protocol: {} ({})", reason, name)};
}

H2Error no_streams_allowed() {
    return H2Error{H2Error::Kind::Reason, NGHTTP2_REFUSED_STREAM,
                   "the server allows no streams on this connection (SETTINGS_MAX_CONCURRENT_STREAMS 0)"};
}

int Connection::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                                std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                                void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamEntry* e = of(user).entry(frame->hd.stream_id);
    if (!e) return 0;
    std::lock_guard lk(e->st->mu);
    // Every block before the final head is a head: nghttp2 files the one that follows
    // an informational (1xx) head as a headers block.
    const bool trailers = e->st->head;
    e->st->header_list_bytes += namelen + valuelen + kHeaderFieldOverhead;
    if (e->st->header_list_bytes > kMaxHeaderList) {
        // nghttp2 resets the stream and decodes the rest of the block without handing
        // it over; what was kept of this list goes now.
        Headers().swap(trailers ? e->st->trailers : e->st->headers);
        H2Error h2{H2Error::Kind::Reason, NGHTTP2_INTERNAL_ERROR,
                   fmt::format("response {} exceed the header list limit of {} bytes",
                               trailers ? "trailers" : "headers", kMaxHeaderList)};
        std::string text = h2.text;
        e->st->failure = LayerStatus{14, std::move(text), {}, {}, {std::move(h2)}};
        e->st->notify();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (trailers) {
        e->st->trailers.emplace_back(std::move(n), std::move(v));
    } else if (n == ":status") {  // nghttp2 has checked it is three digits, and first
        std::uint32_t code = 0;
        for (char c : v) code = code * 10 + static_cast<std::uint32_t>(c - '0');
        e->st->http_status = code;
        e->st->informational = code / 100 == 1;
    } else if (!e->st->informational) {
        e->st->headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
}

int Connection::Impl::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Impl& im = of(user);
    im.last_recv = Clock::now();
    switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) im.settings_received = true;
            break;
        case NGHTTP2_PING:
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) im.ping_sent.reset();
            break;
        case NGHTTP2_GOAWAY:
            im.goaway = true;
            im.goaway_last_id = frame->goaway.last_stream_id;
            im.goaway_code = frame->goaway.error_code;
            im.usable = false;
            break;
        case NGHTTP2_RST_STREAM:
            if (StreamEntry* e = im.entry(frame->hd.stream_id)) e->reset_code = frame->rst_stream.error_code;
            break;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA: {
            StreamEntry* e = im.entry(frame->hd.stream_id);
            if (!e) break;
            const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
            std::lock_guard lk(e->st->mu);
            if (frame->hd.type == NGHTTP2_HEADERS) {
                e->st->header_list_bytes = 0;  // the trailers are a list of their own
                if (e->st->head) {
                    e->st->has_trailers = true;
                } else if (e->st->informational) {
                    e->st->informational = false;
                    e->st->http_status = 0;
                    // Nothing to wake the reader for, within the allowance.
                    if (++e->informational_heads <= kMaxInformationalHeads) break;
                    fail_call(*e->st, server_fault(NGHTTP2_ENHANCE_YOUR_CALM,
                                                   fmt::format("more than {} informational (1xx) heads on a stream",
                                                               kMaxInformationalHeads)));
                    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                              NGHTTP2_ENHANCE_YOUR_CALM);
                    break;
                } else {
                    e->st->head = true;
                    e->st->trailers_only = end;
                }
            }
            if (end) e->st->ended = true;
            e->st->notify();
            break;
        }
        default: break;
    }
    return 0;
}

int Connection::Impl::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& im = of(user);
    const bool ack = frame->hd.flags & NGHTTP2_FLAG_ACK;
    switch (frame->hd.type) {
        case NGHTTP2_PING: im.pings_unacked += !ack; break;
        case NGHTTP2_SETTINGS: im.settings_unacked += !ack; break;
        case NGHTTP2_DATA:
        case NGHTTP2_HEADERS: im.earn_empty_frames(); break;
        default: break;
    }
    if (StreamEntry* e = im.entry(frame->hd.stream_id)) {
        if (frame->hd.type == NGHTTP2_RST_STREAM) e->reset_sent = true;
        if (frame->hd.type == NGHTTP2_HEADERS) e->headers_sent = true;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !im.fault) {
        const std::string_view reason(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                      frame->goaway.opaque_data_len);
        im.fault = server_fault(frame->goaway.error_code, reason);
        im.usable = false;  // the session takes no new stream
        if (im.taking_held_write) im.params.seam->faults_behind_held_writes.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

int Connection::Impl::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                    const std::uint8_t* data, std::size_t len, void* user) {
    Impl& im = of(user);
    StreamEntry* e = im.entry(id);
    if (e) {
        std::lock_guard lk(e->st->mu);
        if (!e->st->cancelled) {
            if (len <= kSmallData) gather(*e->st, data, len);
            else e->st->chunks.push_back(im.lend(data, len));
            e->st->buffered += len;
            if (const std::size_t give = e->st->credit_wanted()) nghttp2_session_consume(session, id, give);
            if (e->st->buffered >= e->st->wanted) e->st->notify();
            return 0;
        }
    }
    // Nobody will read it: give the credit back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
}

int Connection::Impl::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    Impl& im = of(user);
    auto it = im.streams.find(id);
    if (it == im.streams.end()) return 0;
    StreamEntry& e = *it->second;
    {
        std::lock_guard lk(e.st->mu);
        if (!e.st->ended && !e.st->failure && !e.st->cancelled) {
            H2Error h2;
            if (im.goaway && id > im.goaway_last_id) {
                // Refused because the peer is going away: the connection is closing.
                h2 = {H2Error::Kind::GoAway, im.goaway_code,
                      fmt::format("connection going away: {} ({}), stream not processed",
                                  h2_code_name(im.goaway_code), im.goaway_code)};
            } else if (e.reset_code) {
                h2 = {H2Error::Kind::Reset, *e.reset_code,
                      fmt::format("stream reset by peer: {} ({})", h2_code_name(*e.reset_code), *e.reset_code)};
            } else if (code != NGHTTP2_NO_ERROR && code != NGHTTP2_REFUSED_STREAM && code != kCancel) {
                // nghttp2 reset the stream over what the server sent on it.
                h2 = stream_fault(code, e.invalid);
            } else {
                h2 = {H2Error::Kind::Reason, code, fmt::format("stream closed: {} ({})", h2_code_name(code), code)};
            }
            fail_call(*e.st, std::move(h2));
        }
        e.st->notify();
    }
    // Reset by this side: within the credit the server had, the stream window and the
    // unread bytes whose credit the reset gave back.
    const std::size_t window = std::min(im.params.endpoint.tuning.stream_window, kMaxWindow);
    im.remember_over(id, e.reset_sent ? 2 * window : 0);
    im.streams.erase(it);
    return 0;
}

void Connection::Impl::remember_over(std::int32_t id, std::size_t credit) {
    LateAllowance& a = over[id];
    a.bytes += credit;
    if (over.size() > kRememberedOver) over.erase(over.begin());
}

int Connection::Impl::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
    if (StreamEntry* e = of(user).entry(frame->hd.stream_id)) e->invalid = lib_error;
    return 0;
}

std::size_t Connection::Impl::readable(const std::uint8_t* data, std::size_t n) {
    refill_empty_frames(Clock::now());
    // The bytes before the frame whose header ended at `i`.
    constexpr std::size_t kHead = sizeof scan.head;
    const auto before_frame = [](std::size_t i) { return i < kHead ? 0 : i - kHead; };
    std::size_t i = 0;
    std::size_t frame_at = 0;  // where the frame read last starts, or 0 for an earlier buffer
    while (i < n && !fault) {
        if (scan.peek_have < scan.peek_want) {
            const std::size_t k = std::min(scan.peek_want - scan.peek_have, n - i);
            std::copy_n(data + i, k, scan.peek + scan.peek_have);
            scan.peek_have += k;
            scan.skip -= k;
            i += k;
            if (scan.peek_have < scan.peek_want) break;
            if (!payload_allowed()) return frame_at;
            continue;
        }
        if (scan.skip > 0) {
            const std::size_t k = std::min(scan.skip, n - i);
            scan.skip -= k;
            i += k;
            continue;
        }
        const std::size_t k = std::min(sizeof scan.head - scan.have, n - i);
        std::copy_n(data + i, k, scan.head + scan.have);
        scan.have += k;
        i += k;
        if (scan.have < sizeof scan.head) break;
        scan.have = 0;
        const std::uint8_t* h = scan.head;
        scan.skip = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        const auto id = static_cast<std::int32_t>(((std::uint32_t{h[5]} & 0x7f) << 24) |
                                                  (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]);
        frame_at = before_frame(i);
        scan.type = h[3];
        scan.peek_have = scan.peek_want = 0;
        if (!late_frame_allowed(h[3], scan.skip, id) || !empty_frame_allowed(h[3], h[4], scan.skip, id))
            return frame_at;
    }
    return n;
}

bool Connection::Impl::payload_allowed() {
    const std::uint8_t* p = scan.peek;
    if (scan.type == NGHTTP2_DATA) {
        // A pad length past the payload is nghttp2's connection error.
        if (scan.skip <= p[0]) return spend_empty_frame("DATA frames without data");
        earn_empty_frames();
        return true;
    }
    const auto word = [p](int at) {
        return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) |
               p[at + 3];
    };
    // GOAWAY. A last stream id above an earlier one's is nghttp2's connection error.
    const auto last_id = static_cast<std::int32_t>(word(0) & 0x7fffffff);
    const std::uint32_t code = word(4);
    const bool first = !scan.goaway;
    const bool names_error = code != NGHTTP2_NO_ERROR && !scan.goaway_error;
    const auto refused = streams.upper_bound(last_id);
    const bool refuses = refused != streams.end() && refused->first <= scan.goaway_last_id;
    scan.goaway = true;
    scan.goaway_error = scan.goaway_error || code != NGHTTP2_NO_ERROR;
    scan.goaway_last_id = std::min(scan.goaway_last_id, last_id);
    return first || names_error || refuses || spend_empty_frame("GOAWAY frames after the first");
}

bool Connection::Impl::empty_frame_allowed(std::uint8_t type, std::uint8_t flags, std::size_t length,
                                           std::int32_t id) {
    const bool ack = flags & NGHTTP2_FLAG_ACK;
    switch (type) {
        case NGHTTP2_DATA:
            // DATA for a stream that is over is late_frame_allowed()'s.
            if (!entry(id) || (flags & NGHTTP2_FLAG_END_STREAM)) return true;
            if ((flags & NGHTTP2_FLAG_PADDED) && length > 0) {
                scan.peek_want = 1;
                return true;
            }
            if (length == 0) return spend_empty_frame("DATA frames without data");
            earn_empty_frames();
            return true;
        case NGHTTP2_HEADERS:
            if (entry(id)) earn_empty_frames();
            return true;
        case NGHTTP2_CONTINUATION:
            // One on a stream that is over is late_frame_allowed()'s, one that follows no
            // header block nghttp2's connection error.
            return length > 0 || spend_empty_frame("CONTINUATION frames without a header fragment");
        case NGHTTP2_PUSH_PROMISE: return true;
        case NGHTTP2_GOAWAY:
            // Shorter, it is nghttp2's connection error.
            if (length >= sizeof scan.peek) scan.peek_want = sizeof scan.peek;
            return true;
        case NGHTTP2_RST_STREAM: return entry(id) || spend_empty_frame("RST_STREAM for streams that are over");
        case NGHTTP2_PRIORITY: return spend_empty_frame("PRIORITY frames");
        case NGHTTP2_WINDOW_UPDATE: return spend_empty_frame("WINDOW_UPDATE frames");
        case NGHTTP2_PING:
            // nghttp2 bounds the answers it cannot send, not those it can.
            if (!ack) return spend_asked_frame("PINGs to answer");
            if (pings_unacked == 0) return spend_empty_frame("PING acknowledgements never asked for");
            --pings_unacked;
            return true;
        case NGHTTP2_SETTINGS:
            if (!ack) return spend_asked_frame("SETTINGS to acknowledge");
            if (settings_unacked == 0) return spend_empty_frame("SETTINGS acknowledgements never asked for");
            --settings_unacked;
            return true;
        default: return spend_empty_frame(fmt::format("frames of unknown type 0x{:02x}", type));
    }
}

bool Connection::Impl::spend_empty_frame(std::string_view what) {
    if (empty_frames > 0) {
        --empty_frames;
        return true;
    }
    fault = server_fault(NGHTTP2_ENHANCE_YOUR_CALM, fmt::format("it kept sending {}, which carry nothing", what));
    usable = false;
    return false;
}

void Connection::Impl::earn_empty_frames() {
    empty_frames = std::min(kEmptyFrames, empty_frames + kEmptyFramesPerFrame);
    asked_frames = std::min(kAskedFrames, asked_frames + 1);
}

namespace {

// Tops `left` up by what time has given back since `refilled`, `per_second` up to `most`.
void refill(int& left, Clock::time_point& refilled, Clock::time_point now, int most, int per_second) {
    const auto each = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / per_second;
    const std::int64_t n = (now - refilled) / each;
    if (n <= 0) return;
    left = static_cast<int>(std::min<std::int64_t>(most, left + n));
    refilled += n * each;
}

}  // namespace

void Connection::Impl::refill_empty_frames(Clock::time_point now) {
    refill(empty_frames, empty_refilled, now, kEmptyFrames, kEmptyFramesPerSecond);
    refill(asked_frames, asked_refilled, now, kAskedFrames, kAskedFramesPerSecond);
}

bool Connection::Impl::spend_asked_frame(std::string_view what) {
    if (asked_frames > 0) {
        --asked_frames;
        return true;
    }
    return spend_empty_frame(fmt::format("{}, past {} a second", what, kAskedFramesPerSecond));
}

bool Connection::Impl::late_frame_allowed(std::uint8_t type, std::size_t length, std::int32_t id) {
    const bool data = type == NGHTTP2_DATA;
    if (!data && type != NGHTTP2_HEADERS && type != NGHTTP2_CONTINUATION) return true;
    if (id % 2 == 0 || static_cast<std::uint32_t>(id) >= nghttp2_session_get_next_stream_id(session) || entry(id))
        return true;
    const std::size_t bytes = std::max<std::size_t>(length, 1);
    if (auto it = over.find(id); it != over.end()) {
        LateAllowance& a = it->second;
        if (data && a.bytes >= bytes) {
            a.bytes -= bytes;
            return true;
        }
        if (!data && a.frames > 0) {
            --a.frames;
            return true;
        }
    } else if (stray_frames < kStrayFrames) {
        ++stray_frames;
        return true;
    }
    fault = server_fault(NGHTTP2_STREAM_CLOSED, fmt::format("it kept sending {} on stream {} after it was over",
                                                            data ? "DATA" : "header blocks", id));
    usable = false;
    return false;
}

void Connection::Impl::fail_call(CallState& st, Cause cause) {
    const auto* h2 = std::get_if<H2Error>(&cause);
    st.broken = h2 && h2->kind == H2Error::Kind::Violation;
    std::string text = cause_text(cause);
    st.failure = LayerStatus{14, std::move(text), {}, {}, {std::move(cause)}};
    st.notify();
}

ssize_t Connection::Impl::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& e = *static_cast<StreamEntry*>(source->ptr);
    const std::size_t n = std::min(length, e.body.size() - e.sent);
    std::copy_n(e.body.data() + e.sent, n, buf);
    e.sent += n;
    if (e.sent == e.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

bool Connection::Impl::make_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &on_invalid_frame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Credit goes back only as readers consume, so buffering stays bounded.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    if (params.seam)
        if (const std::uint32_t first = params.seam->first_stream_id.exchange(0); first != 0)
            nghttp2_session_set_next_stream_id(session, static_cast<std::int32_t>(first));
    const auto& t = params.endpoint.tuning;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min(t.stream_window, kMaxWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
    };
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    const auto window = static_cast<std::int32_t>(std::min(t.connection_window, kMaxWindow));
    return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, window) == 0;
}

void Connection::Impl::feed(const std::uint8_t* data, std::size_t n) {
    const std::size_t allowed = readable(data, n);
    const auto rv = nghttp2_session_mem_recv(session, data, allowed);
    // A frame nghttp2 refused comes before the one past the allowance: its refusal is the
    // cause.
    if (allowed < n && rv >= 0)
        log::warn(kTarget, "ended a connection whose server kept sending frames past their allowance",
                  {{"host", params.host}, {"port", std::uint64_t{params.port}}, {"error", fault->text}});
    if (rv < 0 || allowed < n) {
        fail(rv < 0 ? refusal(static_cast<int>(rv)) : Cause{*fault});
        return;
    }
    flush();
}

Cause Connection::Impl::refusal(int rv) const {
    if (rv == NGHTTP2_ERR_NOMEM) return session_out_of_memory();
    if (rv == NGHTTP2_ERR_FLOODED)
        return server_fault(NGHTTP2_ENHANCE_YOUR_CALM, "frames to acknowledge faster than the answers leave");
    return server_fault(NGHTTP2_PROTOCOL_ERROR, nghttp2_strerror(rv));
}

void Connection::Impl::fail_held_requests(Clock::time_point now) {
    const auto bound = params.endpoint.tuning.keepalive_timeout.to_chrono();
    const bool no_streams =
        nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0;
    const bool no_credit = nghttp2_session_get_remote_window_size(session) <= 0;
    bool failed = false;
    for (auto& [id, e] : streams) {
        if (e->sent == e->body.size()) continue;
        const bool shut = no_credit || nghttp2_session_get_stream_remote_window_size(session, id) <= 0;
        const bool held = !writing && (e->headers_sent ? shut : no_streams);
        if (!held || e->sent != e->sent_seen) {
            e->sent_seen = e->sent;
            e->moved = now;
            continue;
        }
        if (now - e->moved < bound) continue;
        std::lock_guard lk(e->st->mu);
        if (e->st->failure || e->st->cancelled) continue;
        // Before the call learns of it: its caller may pick a connection for its next call
        // at once, on another thread, and must not find this one.
        usable = false;
        if (!e->headers_sent) {
            fail_call(*e->st, no_streams_allowed());
        } else {
            fail_call(*e->st, server_fault(NGHTTP2_FLOW_CONTROL_ERROR,
                                           fmt::format("no flow-control credit for the request in {} ms",
                                                       params.endpoint.tuning.keepalive_timeout.as_millis_u64())));
        }
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, kCancel);
        failed = true;
    }
    if (failed) flush();
}

}  // namespace corvexa::grpc::detail
