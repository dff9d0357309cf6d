#pragma once
// A query whose layout the caller does not know. Each generated query layout has one
// table of functions (query_layout<Query>(), compiled once with the generated queries), so
// the engine that runs requests is written against the row type only and never
// instantiated per query.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corvexa/error.hpp"
#include "corvexa/orva/proto/wire.hpp"

namespace corvexa::orva {

struct ShardBand;
namespace builders { struct BuilderSpec; }
namespace shard { struct ShardQuery; }

// What can be done with a query of one layout; `void*` is always a query of that layout.
struct QueryLayout {
    void* (*create)();
    void* (*copy)(const void* query);
    void (*destroy)(void* query) noexcept;
    // The builder's starting values (see start_query); `symbols` fills a symbol list.
    void (*start)(void* query, const builders::BuilderSpec& spec, std::span<const std::string_view> required,
                  std::span<const std::string> symbols);
    // Setters by builder parameter name; a name the layout lacks changes nothing.
    void (*set_text)(void* query, std::string_view name, std::string_view value);
    void (*set_int32)(void* query, std::string_view name, std::int32_t value);
    void (*set_number)(void* query, std::string_view name, double value);
    void (*set_flag)(void* query, std::string_view name, bool value);
    VoidResult (*check_dates)(std::span<const std::string_view> names, const void* query);
    VoidResult (*to_wire_form)(void* query);
    // The held `symbol` text split into the repeated field ("list" or "single").
    VoidResult (*split_symbols)(void* query, std::string_view mode);
    shard::ShardQuery (*shard_query)(const void* query);
    void (*apply_band)(void* query, const ShardBand& band);
    std::size_t (*encoded_len)(const void* query) noexcept;
    void (*encode_raw)(const void* query, wire::Buffer& out);
};

// The table of a generated query layout. Defined (and instantiated for every generated
// layout) in the generated sources only.
template <class Query>
const QueryLayout& query_layout() noexcept;

// The layout of the endpoint of that exact name's query, or null.
const QueryLayout* find_query_layout(std::string_view endpoint) noexcept;

// An owned query of some layout; a copyable value. A default-constructed one holds none.
class AnyQuery {
public:
    AnyQuery() noexcept = default;
    explicit AnyQuery(const QueryLayout& layout) : layout_(&layout), query_(layout.create()) {}
    template <class Query>
    static AnyQuery of(Query query) {
        AnyQuery out;
        out.layout_ = &query_layout<Query>();
        out.query_ = new Query(std::move(query));
        return out;
    }

    AnyQuery(const AnyQuery& other) : layout_(other.layout_), query_(other.query_ ? layout_->copy(other.query_) : nullptr) {}
    AnyQuery(AnyQuery&& other) noexcept : layout_(other.layout_), query_(other.query_) { other.query_ = nullptr; }
    AnyQuery& operator=(AnyQuery other) noexcept {
        std::swap(layout_, other.layout_);
        std::swap(query_, other.query_);
        return *this;
    }
    ~AnyQuery() {
        if (query_) layout_->destroy(query_);
    }

    bool has_value() const noexcept { return query_ != nullptr; }
    // Only on a query that holds one.
    const QueryLayout& layout() const noexcept { return *layout_; }
    void* get() noexcept { return query_; }
    const void* get() const noexcept { return query_; }

    // The query itself when it has layout `Query`, else null.
    template <class Query>
    const Query* as() const noexcept {
        return query_ && layout_ == &query_layout<Query>() ? static_cast<const Query*>(query_) : nullptr;
    }

    // The query message: what encoded_len/encode_raw of the typed query give.
    std::size_t encoded_len() const noexcept { return layout_->encoded_len(query_); }
    void encode_raw(wire::Buffer& out) const { layout_->encode_raw(query_, out); }

private:
    const QueryLayout* layout_ = nullptr;
    void* query_ = nullptr;
};

}  // namespace corvexa::orva
