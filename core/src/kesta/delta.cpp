#include "corvexa/kesta/delta.hpp"

#include <algorithm>

#include "corvexa/kvbe/fit.hpp"
#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {
namespace {

constexpr std::string_view kDeltaTarget = "corvexa::kesta::delta";

void warn_field_count(std::uint8_t code, std::int32_t id, std::size_t got, std::size_t expected) {
    log::warn(kDeltaTarget, "unexpected field count; marking unparseable",
              {{"msg_code", std::uint64_t{code}},
               {"contract_id", std::int64_t{id}},
               {"got", std::uint64_t{got}},
               {"expected", std::uint64_t{expected}}});
}

}  // namespace

std::optional<std::size_t> DeltaState::read_row(std::span<const std::uint8_t> payload) {
    marker_seen_ = false;
    if (payload.empty()) return std::nullopt;
    row_.fill(0);
    kvbe::codec::FitReader reader{payload};
    const std::size_t fields = reader.read_changes(row_);
    if (!reader.row_ok) return std::nullopt;
    if (reader.marker_row) {
        marker_seen_ = true;
        return std::nullopt;
    }
    if (fields == 0) return std::nullopt;
    return fields;
}

std::optional<std::int32_t> DeltaState::decode_tick_with(Baseline kind, std::uint8_t code, std::size_t fields,
                                                         std::size_t expected, TickRow& out) {
    const std::int32_t id = row_[0];
    const std::size_t got = fields - 1;
    if (got > expected) {
        warn_field_count(code, id, got, expected);
        return std::nullopt;
    }
    TickRow* const found = baselines_.find(key(kind, id));
    if (!found && got != expected) {
        warn_field_count(code, id, got, expected);
        return std::nullopt;
    }
    out.fill(0);
    if (found) {
        // row_ is zero past the fields the frame sent (read_row clears it), so one sum over
        // every field keeps the previous value of those.
        TickRow& base = *found;
        for (std::size_t i = 0; i < expected; ++i)
            out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row_[i + 1]) +
                                               static_cast<std::uint32_t>(base[i]));
        base = out;
    } else {
        std::copy_n(row_.begin() + 1, expected, out.begin());
        baselines_[key(kind, id)] = out;
    }
    return id;
}

std::optional<std::int32_t> DeltaState::decode_tick(Baseline kind, std::uint8_t code,
                                                    std::span<const std::uint8_t> payload, std::size_t expected,
                                                    TickRow& out) {
    const auto fields = read_row(payload);
    if (!fields) return std::nullopt;
    return decode_tick_with(kind, code, *fields, expected, out);
}

void DeltaState::clear() noexcept {
    baselines_.clear();
    marker_seen_ = false;
}

}  // namespace corvexa::kesta
