#include "corvexa/kesta/batch_schema.hpp"

#include <array>
#include <utility>
#include <variant>

#include "util/overloaded.hpp"

namespace corvexa::kesta {

namespace {

// One payload value of a row; monostate is a null.
using Cell = std::variant<std::monostate, std::int32_t, std::int64_t, double>;
using PayloadRow = std::array<Cell, kStreamBatchPayloadColumns>;

struct RowHeader {
    std::string_view kind;
    const ContractRef* contract;
    std::int32_t ms_of_day;
    std::int32_t date;
    std::uint64_t received_at_ns;
};

// The kind text, header fields and payload cells of one data event.
RowHeader fill_row(const StreamData& event, PayloadRow& p) {
    return std::visit(
        [&](const auto& e) {
            fill_payload(e, p);
            return RowHeader{e.kind, &e.contract, e.ms_of_day, e.date, e.received_at_ns};
        },
        event.v);
}

const protocol::Contract& contract_or_empty(const ContractRef& c) {
    static const protocol::Contract empty = protocol::Contract::plain("", kvbe::SecType::Unknown);
    return c ? *c : empty;
}

}  // namespace

std::shared_ptr<const columnar::Schema> stream_batch_schema() {
    auto schema = std::make_shared<columnar::Schema>();
    schema->reserve(kStreamBatchColumnDefs.size());
    for (const auto& c : kStreamBatchColumnDefs)
        schema->push_back(columnar::Field{std::string(c.name), c.type, c.nullable});
    return schema;
}

StreamBatchBuilder::StreamBatchBuilder(std::size_t capacity, std::shared_ptr<const columnar::Schema> schema)
    : schema_(std::move(schema)), capacity_(capacity) {
    columns_.reserve(kStreamBatchColumnDefs.size());
    for (const auto& c : kStreamBatchColumnDefs) columns_.emplace_back(c.type, c.nullable, capacity);
    columns_[batch_header::event_type].reserve_utf8(8 * capacity);
    columns_[batch_header::symbol].reserve_utf8(8 * capacity);
    columns_[batch_header::right].reserve_utf8(capacity);
}

StreamBatchBuilder StreamBatchBuilder::with_capacity_and_schema(std::size_t capacity,
                                                                std::shared_ptr<const columnar::Schema> schema) {
    return StreamBatchBuilder(capacity, std::move(schema));
}

void StreamBatchBuilder::push_header(std::string_view kind, const protocol::Contract& contract,
                                     std::int32_t ms_of_day, std::int32_t date, std::uint64_t received_at_ns) {
    columns_[batch_header::event_type].append(kind);
    columns_[batch_header::symbol].append(contract.root());
    columns_[batch_header::sec_type].append(static_cast<std::int32_t>(contract.sec_type));
    if (contract.expiration) {
        columns_[batch_header::expiration].append(*contract.expiration);
    } else {
        columns_[batch_header::expiration].append_null();
    }
    if (contract.strike_thousandths) {
        columns_[batch_header::strike].append(static_cast<double>(*contract.strike_thousandths) / 1000.0);
    } else {
        columns_[batch_header::strike].append_null();
    }
    if (contract.is_call) {
        columns_[batch_header::right].append(std::string_view(*contract.is_call ? "C" : "P"));
    } else {
        columns_[batch_header::right].append_null();
    }
    columns_[batch_header::ms_of_day].append(ms_of_day);
    columns_[batch_header::date].append(date);
    columns_[batch_header::received_at_ns].append(received_at_ns);
}

void StreamBatchBuilder::append_data(const StreamData& event) {
    PayloadRow payload{};
    const RowHeader h = fill_row(event, payload);
    push_header(h.kind, contract_or_empty(*h.contract), h.ms_of_day, h.date, h.received_at_ns);
    for (std::size_t k = 0; k < kStreamBatchPayloadColumns; ++k) {
        auto& col = columns_[kStreamBatchHeaderColumns + k];
        std::visit(util::overloaded{
                       [&](std::monostate) { col.append_null(); },
                       [&](auto v) { col.append(v); },
                   },
                   payload[k]);
    }
    ++rows_;
}

std::optional<Result<columnar::RecordBatch>> StreamBatchBuilder::finish() {
    if (rows_ == 0) return std::nullopt;
    StreamBatchBuilder taken = std::exchange(*this, StreamBatchBuilder(capacity_, schema_));
    std::vector<columnar::Column> arrays;
    arrays.reserve(taken.columns_.size());
    for (auto& c : taken.columns_) {
        auto col = std::move(c).finish();
        if (!col) return Result<columnar::RecordBatch>(std::unexpected(std::move(col.error())));
        arrays.push_back(*std::move(col));
    }
    return columnar::RecordBatch::make(*taken.schema_, std::move(arrays), static_cast<std::int64_t>(taken.rows_));
}

}  // namespace corvexa::kesta
