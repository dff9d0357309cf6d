#include "corvexa/orva/retry/classify.hpp"

#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/cancelled.hpp"

namespace corvexa::orva::retry {

Verdict judge_failure(const Error& error, bool refreshed) noexcept {
    if (util::is_cancelled(error)) return Verdict::Stop;
    if (const auto* g = error.get_if<Error::Grpc>()) {
        switch (g->kind) {
            case GrpcStatusKind::DeadlineExceeded:
            case GrpcStatusKind::ResourceExhausted:
            case GrpcStatusKind::Unavailable: return Verdict::Retry;
            case GrpcStatusKind::Unauthenticated: return refreshed ? Verdict::Terminal : Verdict::Refresh;
            default: return Verdict::Terminal;
        }
    }
    if (const auto* t = error.get_if<Error::Transport>()) {
        const bool transient = t->kind == TransportErrorKind::H2StreamRefused || t->kind == TransportErrorKind::ConnectionClosed;
        return transient ? Verdict::Retry : Verdict::Terminal;
    }
    return Verdict::Terminal;
}

Verdict classify_failure(const Error& error, bool refreshed, std::string_view endpoint) {
    const Verdict v = judge_failure(error, refreshed);
    if (v == Verdict::Retry || v == Verdict::Terminal)
        metrics::counter_add("corvexa.grpc.errors", 1, {{"endpoint", std::string(endpoint)}});
    return v;
}

}  // namespace corvexa::orva::retry
