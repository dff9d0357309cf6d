#include "corvexa/grpc/classify.hpp"

#include <fmt/format.h>

#include "corvexa/util/text.hpp"
#include "util/overloaded.hpp"

namespace corvexa::grpc {

using util::overloaded;

std::string ConnectorError::display() const {
    return std::visit(overloaded{
                          [](const Tcp& e) { return "tcp connect: " + e.source.display(); },
                          [](const Tls& e) { return "tls handshake: " + e.source.display(); },
                          [](const InvalidServerName& e) { return "invalid server name " + text::debug_quote(e.host); },
                      },
                      v);
}

std::string cause_text(const Cause& c) {
    return std::visit(overloaded{
                          [](const ConnectFailure& e) { return e.text; },
                          [](const H2Error& e) { return e.text; },
                          [](const IoError& e) { return e.display(); },
                          [](const ConnectorError& e) { return e.display(); },
                          [](const TimeoutExpired& e) { return e.text; },
                      },
                      c);
}

std::string LayerStatus::display() const {
    return fmt::format("status: {}, message: {}", code, text::debug_quote(message));
}

std::string_view h2_code_name(std::uint32_t code) noexcept {
    static constexpr std::string_view kNames[] = {
        "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
        "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",  "CANCEL",             "COMPRESSION_ERROR",
        "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
    return code < std::size(kNames) ? kNames[code] : std::string_view("UNKNOWN");
}

namespace {

constexpr std::uint32_t kRefusedStream = 7;
constexpr std::uint32_t kInternal = 13;  // the gRPC status

// Why the connection text is copied: the classifiers never keep the cause they found.
IoError copy_io(const IoError& e) { return IoError{e.kind, 0, e.display()}; }

}  // namespace

ChannelError classify_h2_error(const H2Error& e) {
    using K = H2Error::Kind;
    if (e.kind == K::Violation) return {ChannelError::Rpc{Status{kInternal, e.text, std::nullopt, std::nullopt}}};
    if (e.kind == K::Io || e.kind == K::GoAway) return {ChannelError::ConnectionClosed{e.text}};
    if (e.text.find("inactive stream") != std::string::npos) return {ChannelError::ConnectionClosed{e.text}};
    if ((e.kind == K::Reset || e.kind == K::Reason) && e.code == kRefusedStream)
        return {ChannelError::H2StreamRefused{e.text}};
    return {ChannelError::H2Stream{e.text}};
}

ChannelError classify_status(LayerStatus status, std::optional<std::uint64_t> deadline_ms) {
    if (status.causes.empty()) return {ChannelError::Rpc{Status::from_grpc_status(status)}};
    for (const Cause& c : status.causes) {
        if (std::holds_alternative<TimeoutExpired>(c)) return {ChannelError::DeadlineElapsed{deadline_ms.value_or(0)}};
        if (const auto* io = std::get_if<IoError>(&c); io && io->kind == IoErrorKind::OutOfMemory)
            return {ChannelError::OutOfMemory{io->display()}};
        if (std::holds_alternative<ConnectFailure>(c) || std::holds_alternative<IoError>(c))
            return {ChannelError::ConnectionClosed{cause_text(c)}};
        if (const auto* h2 = std::get_if<H2Error>(&c)) return classify_h2_error(*h2);
    }
    return {ChannelError::ConnectionClosed{status.display()}};
}

namespace {

// A connection the allocator refused memory to open or to start reading fails as memory,
// whatever road opened it.
std::optional<ChannelError> out_of_memory(const TransportError& e) {
    for (const Cause& c : e.causes)
        if (const auto* io = std::get_if<IoError>(&c); io && io->kind == IoErrorKind::OutOfMemory)
            return ChannelError{ChannelError::OutOfMemory{io->display()}};
    return std::nullopt;
}

}  // namespace

ChannelError classify_connect_error(std::string_view host, std::uint16_t port, const TransportError& e) {
    if (auto oom = out_of_memory(e)) return std::move(*oom);
    for (const Cause& c : e.causes) {
        if (const auto* ce = std::get_if<ConnectorError>(&c)) {
            return std::visit(
                overloaded{
                    [&](const ConnectorError::Tcp& t) {
                        return ChannelError{ChannelError::TcpConnect{std::string(host), port, copy_io(t.source)}};
                    },
                    [&](const ConnectorError::Tls& t) {
                        return ChannelError{ChannelError::TlsHandshake{std::string(host), copy_io(t.source)}};
                    },
                    [](const ConnectorError::InvalidServerName& n) {
                        return ChannelError{ChannelError::InvalidServerName{n.host}};
                    },
                },
                ce->v);
        }
        if (const auto* h2 = std::get_if<H2Error>(&c)) return classify_h2_error(*h2);
        if (const auto* io = std::get_if<IoError>(&c)) {
            if (io->kind == IoErrorKind::TimedOut)
                return {ChannelError::ConnectionClosed{
                    fmt::format("connect to {}:{} timed out: {}", host, port, io->display())}};
            return {ChannelError::TcpConnect{std::string(host), port, copy_io(*io)}};
        }
    }
    return {ChannelError::H2Handshake{e.display()}};
}

ChannelError classify_dispatch_error(std::string_view host, const TransportError& e) {
    if (auto oom = out_of_memory(e)) return std::move(*oom);
    for (const Cause& c : e.causes) {
        if (const auto* ce = std::get_if<ConnectorError>(&c)) {
            const auto* tls = std::get_if<ConnectorError::Tls>(&ce->v);
            if (tls && tls->certificate_refused)
                return {ChannelError::TlsHandshake{std::string(host), copy_io(tls->source)}};
        }
    }
    for (const Cause& c : e.causes)
        if (const auto* h2 = std::get_if<H2Error>(&c)) return classify_h2_error(*h2);
    return {ChannelError::ConnectionClosed{e.display()}};
}

ChannelError classify_poll_panic(std::exception_ptr payload) {
    std::string what = "non-string panic payload";
    try {
        if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (const std::string& s) {
        what = s;
    } catch (const char* s) {
        what = s;
    } catch (...) {
    }
    return {ChannelError::Rpc{Status{13, "server sent an undecodable status trailer: " + what, std::nullopt, std::nullopt}}};
}

}  // namespace corvexa::grpc
