// The parts of the request operations that do not depend on the record type.
#include <new>
#include <string>

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/orva/client/buffered.hpp"
#include "corvexa/orva/client/streamed.hpp"

namespace corvexa::orva {

std::uint64_t elapsed_ms(RequestClock::time_point start) noexcept {
    return Duration::from_chrono(RequestClock::now() - start).as_millis_u64();
}

double elapsed_ms_f64(RequestClock::time_point start) noexcept {
    const Duration d = Duration::from_chrono(RequestClock::now() - start);
    return (static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9) * 1000.0;
}

// A sample whose label cannot be given memory is dropped: a request never fails for its
// metrics.
void record_latency(std::string_view endpoint, RequestClock::time_point start) noexcept {
    try {
        metrics::histogram_record("corvexa.grpc.latency_ms", elapsed_ms_f64(start), {{"endpoint", std::string(endpoint)}});
    } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): the sample is dropped
    }
}

void count_request(std::string_view endpoint) noexcept {
    try {
        metrics::counter_add("corvexa.grpc.requests", 1, {{"endpoint", std::string(endpoint)}});
    } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): the sample is dropped
    }
}

bool is_not_found(const Error& e) noexcept {
    const auto* g = e.get_if<Error::Grpc>();
    return g != nullptr && g->kind == GrpcStatusKind::NotFound;
}

Error shard_task_failure(const util::JoinError& e) {
    if (e.kind == util::JoinError::Kind::OutOfMemory) return util::to_error(e);
    return Error::config_internal("shard task terminated abnormally: " + e.text);
}

void note_folded_band() { log::debug(kShardTarget, "empty shard band (NotFound) folded to zero rows"); }

void note_not_found_after_rows(const Error& e) {
    log::warn(kShardTarget, "shard band produced rows then reported NotFound; failing the band instead of folding it to empty",
              {{"error", e.display()}});
}

Error handler_failure(const std::exception& e) {
    return Error::config_internal(std::string("stream handler failed: ") + e.what());
}

void note_streamed_band_finished(bool delivered, bool ok, std::uint64_t elapsed) {
    log::debug("corvexa::orva::endpoints", "shard band finished",
               {{"delivered", delivered}, {"ok", ok}, {"elapsed_ms", elapsed}});
}

}  // namespace corvexa::orva
