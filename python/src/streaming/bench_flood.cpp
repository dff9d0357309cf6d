// The hidden flood benchmarks: synthetic trade events published into an event ring of
// the default size and drained by a busy-spinning consumer thread into a Python callable,
// under four delivery models. No network: what they measure is the ring, the conversion
// and the crossing into Python. Each returns (delivered, elapsed_ns); elapsed covers
// producing, consuming, the Python calls and the flush of a last partial batch.
#include <nanobind/stl/pair.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "support/arrow_bridge.hpp"
#include "corvexa/columnar/tick_batch.hpp"
#include "stream_event_py.hpp"
#include "corvexa/kesta/ring.hpp"
#include "corvexa/kvbe/tick.hpp"
#include "support/py_support.hpp"
#include "support/registry.hpp"
#include "streaming/stream_delivery.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using kesta::RingEvent;
using Outcome = std::pair<std::uint64_t, std::uint64_t>;

// The default streaming ring size.
constexpr std::size_t kFloodRingSize = std::size_t{1} << 17;

void fill_trade(kesta::data::Trade& t, std::uint64_t i, const kesta::ContractRef& contract) {
    t.contract = contract;  // the same contract the slot held last time round: no count moves
    t.ms_of_day = static_cast<std::int32_t>(i % 86'400'000);
    t.sequence = static_cast<std::int32_t>(static_cast<std::uint32_t>(i));
    t.condition = 0;
    t.size = 100;
    t.exchange = 0;
    t.price = 150.25;
    t.date = 20240315;
    t.received_at_ns = i;
}

// Builds synthetic event `i` in its ring slot. A slot that already holds a trade (every
// slot once the ring has wrapped) is written field by field, so the producer leaves the
// shared contract's reference count alone and never pulls its cache line away from the
// consumer, which takes references to it for every event it converts.
void publish_synthetic_trade(RingEvent& slot, std::uint64_t i, const kesta::ContractRef& contract) {
    auto* data = std::get_if<kesta::StreamData>(&slot.v);
    auto* trade = data ? std::get_if<kesta::data::Trade>(&data->v) : nullptr;
    if (trade == nullptr) {
        slot = RingEvent(kesta::StreamData(kesta::data::Trade{}));
        trade = &std::get<kesta::data::Trade>(std::get<kesta::StreamData>(slot.v).v);
    }
    fill_trade(*trade, i, contract);
}

// Floods `n` events through a ring of its own: `consume(slot)` runs on the consumer
// thread for each event, in ring order, after the delivered count has been raised;
// `flush()` runs on the calling thread once the consumer has drained everything. Called
// with the interpreter lock, which it releases for the run.
template <class Consume, class Flush>
Outcome flood(std::uint64_t n, Consume consume, Flush flush) {
    const auto contract = std::make_shared<const kesta::protocol::Contract>(kesta::protocol::Contract::stock("SPY"));
    auto cursors = std::make_shared<kesta::RingCursors>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [producer, poller] = kesta::build_poller_producer<RingEvent>(kFloodRingSize, cursors, dropped);
    // Written by the consumer for every event: kept off the cache lines of the producer's
    // own state, which sits beside it in this frame.
    alignas(128) std::atomic<std::uint64_t> delivered{0};
    std::uint64_t elapsed_ns = 0;
    {
        ReleasedGil released;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread consumer([&, &poller = poller] {
            std::int64_t next = 0;
            for (;;) {
                const std::int64_t last = poller.producer_cursor();
                if (last < next) {
                    if (poller.ended_at(next)) return;
                    kesta::cpu_pause();
                    continue;
                }
                for (std::int64_t seq = next; seq <= last; ++seq) {
                    const RingEvent& slot = poller.slot(seq);
                    if (!slot.is_event()) continue;
                    delivered.fetch_add(1, std::memory_order_relaxed);
                    consume(slot);
                }
                poller.release_through(last);
                next = last + 1;
            }
        });
        for (std::uint64_t i = 0; i < n; ++i) {
            while (!producer.try_publish([&](RingEvent& slot) { publish_synthetic_trade(slot, i, contract); })) {
                kesta::cpu_pause();
            }
        }
        { auto ending = std::move(producer); }  // releasing the producer ends the stream
        consumer.join();
        flush();
        elapsed_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    return {delivered.load(), elapsed_ns};
}

// A buffer reserved once for a whole batch; `deliver(items)` runs under the interpreter
// lock each time it fills, and for the rest at the end, and may move the items out: they
// are cleared next. The consumer writes it for every event while it lives in the
// producer's frame, hence the alignment. It takes no lock: the consumer alone pushes, and
// the producer flushes only once it has joined the consumer, so nothing of ours is held
// while Python runs.
template <class Item>
class alignas(128) BatchBuffer {
public:
    explicit BatchBuffer(std::uint64_t batch_size) : size_(batch_size == 0 ? 1 : batch_size) {
        items_.reserve(static_cast<std::size_t>(size_));
    }

    template <class Deliver>
    void push(const Item& item, Deliver&& deliver) {
        items_.push_back(item);
        if (items_.size() >= size_) deliver_all(deliver);
    }
    template <class Deliver>
    void flush(Deliver&& deliver) {
        if (!items_.empty()) deliver_all(deliver);
    }

private:
    template <class Deliver>
    void deliver_all(Deliver& deliver) {
        if (auto entry = PythonEntry::enter()) deliver(std::span<Item>(items_));
        items_.clear();
    }

    std::vector<Item> items_;
    std::uint64_t size_;
};


Outcome flood_events(std::uint64_t n, nb::handle callback) {
    return flood(
        n,
        [callback](const RingEvent& slot) {
            auto entry = PythonEntry::enter();
            if (!entry) return;
            nb::object event = event_object_or_report(slot);
            if (event.is_valid()) (void)call_or_report(callback, event);
        },
        [] {});
}

Outcome flood_batched_calls(std::uint64_t n, std::uint64_t batch_size, nb::handle callback) {
    BatchBuffer<RingEvent> buffer(batch_size);
    const auto deliver = [callback](std::span<RingEvent> events) {
        for (RingEvent& slot : events) {
            nb::object event = event_object_or_report(std::move(slot));
            if (event.is_valid()) (void)call_or_report(callback, event);
        }
    };
    return flood(
        n, [&](const RingEvent& slot) { buffer.push(slot, deliver); }, [&] { buffer.flush(deliver); });
}

Outcome flood_batched_list(std::uint64_t n, std::uint64_t batch_size, nb::handle callback) {
    BatchBuffer<RingEvent> buffer(batch_size);
    const auto deliver = [callback](std::span<RingEvent> events) {
        nb::list list;
        for (RingEvent& slot : events) {
            nb::object event = event_object_or_report(std::move(slot));
            if (event.is_valid()) list.append(event);
        }
        (void)call_or_report(callback, list);
    };
    return flood(
        n, [&](const RingEvent& slot) { buffer.push(slot, deliver); }, [&] { buffer.flush(deliver); });
}

Outcome flood_arrow(std::uint64_t n, std::uint64_t batch_size, nb::handle callback) {
    BatchBuffer<kvbe::TradeTick> buffer(batch_size);
    const auto deliver = [callback](std::span<kvbe::TradeTick> rows) {
        try {
            auto batch = [&] {
                ReleasedGil unlocked;
                return columnar::read_arrow_batch_full<kvbe::TradeTick>(rows, util::Stop::never());
            }();
            if (!batch) raise_arrow_error(batch.error());
            nb::object table = record_batch_to_pyarrow_table(std::move(*batch));
            (void)call_or_report(callback, table);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(nb::none());
        }
    };
    return flood(
        n,
        [&](const RingEvent& slot) {
            const auto* data = std::get_if<kesta::StreamData>(&slot.v);
            const auto* trade = data ? std::get_if<kesta::data::Trade>(&data->v) : nullptr;
            if (trade) buffer.push(to_tick(*trade), deliver);
        },
        [&] { buffer.flush(deliver); });
}

}  // namespace

void register_bench_functions(nb::module_& m) {
    export_function(m, "__bench_flood_events", &flood_events, nb::arg("n"), nb::arg("callback"),
                    "__bench_flood_events(n, callback)\n\n"
                    "PER-EVENT baseline: floods n synthetic trade events through an event ring to a consumer thread "
                    "that takes the interpreter lock, converts and calls callback(event) once per event. Returns "
                    "(delivered, elapsed_ns); the caller expects delivered == n (no event dropped).");
    export_function(m, "__bench_flood_events_batched_calls", &flood_batched_calls, nb::arg("n"),
                    nb::arg("batch_size"), nb::arg("callback"),
                    "__bench_flood_events_batched_calls(n, batch_size, callback)\n\n"
                    "Lever 1a: the interpreter lock taken once per batch of batch_size events, still one "
                    "callback(event) call per event. Returns (delivered, elapsed_ns).");
    export_function(m, "__bench_flood_events_batched_list", &flood_batched_list, nb::arg("n"),
                    nb::arg("batch_size"), nb::arg("callback"),
                    "__bench_flood_events_batched_list(n, batch_size, callback)\n\n"
                    "Lever 1b: the interpreter lock taken once per batch and one callback(list_of_events) call per "
                    "batch. Returns (delivered, elapsed_ns).");
    export_function(m, "__bench_flood_events_arrow", &flood_arrow, nb::arg("n"), nb::arg("batch_size"),
                    nb::arg("callback"),
                    "__bench_flood_events_arrow(n, batch_size, callback)\n\n"
                    "Lever 3: columnar bulk delivery, one callback(pyarrow.Table) of TradeTick rows per batch. "
                    "Returns (delivered, elapsed_ns).");
}

}  // namespace corvexa::python
