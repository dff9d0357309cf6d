#include "corvexa/columnar/c_stream.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvexa::columnar {

namespace {

const char* format_of(ArrowType t) noexcept {
    switch (t) {
        case ArrowType::Int32: return "i";
        case ArrowType::Int64: return "l";
        case ArrowType::UInt64: return "L";
        case ArrowType::Float64: return "g";
        case ArrowType::Utf8: return "u";
    }
    return "n";
}

// A non-null address for zero-length buffers, which some consumers dereference anyway.
const std::uint8_t kEmptyBuffer[8] = {};

const void* buffer_or_empty(const void* p, std::size_t size) { return size ? p : kEmptyBuffer; }

// ---- schema ---------------------------------------------------------------------------

struct SchemaHolder {
    std::string name;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    std::vector<ArrowSchema*> child_ptrs;
};

void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    auto* h = static_cast<SchemaHolder*>(s->private_data);
    for (auto& c : h->children)
        if (c->release) c->release(c.get());
    delete h;
    s->release = nullptr;
}

void export_field(const Field& f, ArrowSchema* out) {
    auto* h = new SchemaHolder{f.name, {}, {}};
    *out = ArrowSchema{format_of(f.type), h->name.c_str(), nullptr, f.nullable ? ARROW_FLAG_NULLABLE : 0, 0,
                       nullptr, nullptr, &release_schema, h};
}

void export_schema(const Schema& schema, ArrowSchema* out) {
    auto* h = new SchemaHolder;
    for (const auto& f : schema) {
        auto child = std::make_unique<ArrowSchema>();
        export_field(f, child.get());
        h->child_ptrs.push_back(child.get());
        h->children.push_back(std::move(child));
    }
    *out = ArrowSchema{"+s", h->name.c_str(), nullptr, 0, static_cast<std::int64_t>(schema.size()),
                       h->child_ptrs.data(), nullptr, &release_schema, h};
}

// ---- arrays ---------------------------------------------------------------------------

// Owns the batch's columns for as long as any exported array refers to them.
struct ArrayHolder {
    std::shared_ptr<const std::vector<Column>> columns;
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> children;
    std::vector<ArrowArray*> child_ptrs;
};

void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    auto* h = static_cast<ArrayHolder*>(a->private_data);
    for (auto& c : h->children)
        if (c->release) c->release(c.get());
    delete h;
    a->release = nullptr;
}

void export_column(const std::shared_ptr<const std::vector<Column>>& cols, const Column& c, ArrowArray* out) {
    auto* h = new ArrayHolder{cols, {}, {}, {}};
    h->buffers.push_back(c.validity.empty() ? nullptr : c.validity.data());
    h->buffers.push_back(buffer_or_empty(c.values.data(), c.values.size()));
    if (c.type == ArrowType::Utf8) h->buffers.push_back(buffer_or_empty(c.data.data(), c.data.size()));
    *out = ArrowArray{c.length, c.null_count, 0, static_cast<std::int64_t>(h->buffers.size()), 0,
                      h->buffers.data(), nullptr, nullptr, &release_array, h};
}

void export_batch(RecordBatch batch, ArrowArray* out) {
    const std::int64_t length = batch.length();
    auto cols = std::make_shared<const std::vector<Column>>(std::move(batch.columns()));
    auto* h = new ArrayHolder{cols, {nullptr}, {}, {}};
    for (const auto& c : *cols) {
        auto child = std::make_unique<ArrowArray>();
        export_column(cols, c, child.get());
        h->child_ptrs.push_back(child.get());
        h->children.push_back(std::move(child));
    }
    *out = ArrowArray{length, 0, 0, 1, static_cast<std::int64_t>(cols->size()), h->buffers.data(),
                      h->child_ptrs.data(), nullptr, &release_array, h};
}

// ---- stream ---------------------------------------------------------------------------

struct StreamHolder {
    Schema schema;
    std::optional<RecordBatch> batch;  // empty once handed out
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    if (!s || !s->release) return EINVAL;
    export_schema(static_cast<StreamHolder*>(s->private_data)->schema, out);
    return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    if (!s || !s->release) return EINVAL;
    auto* h = static_cast<StreamHolder*>(s->private_data);
    if (!h->batch) {
        out->release = nullptr;  // end of stream
        return 0;
    }
    RecordBatch b = std::move(*h->batch);
    h->batch.reset();
    export_batch(std::move(b), out);
    return 0;
}

const char* stream_last_error(ArrowArrayStream*) { return nullptr; }

void stream_release(ArrowArrayStream* s) {
    if (!s || !s->release) return;
    delete static_cast<StreamHolder*>(s->private_data);
    s->release = nullptr;
}

}  // namespace

void export_record_batch_stream(RecordBatch batch, ArrowArrayStream* out) {
    Schema schema = batch.schema();
    auto* h = new StreamHolder{std::move(schema), std::move(batch)};
    *out = ArrowArrayStream{&stream_get_schema, &stream_get_next, &stream_last_error, &stream_release, h};
}

}  // namespace corvexa::columnar
