#include "corvexa/kesta/ring_publisher.hpp"

#include <cassert>
#include <type_traits>
#include <utility>

namespace corvexa::kesta {

namespace {

// Overwriting a slot must not throw: publishing is noexcept on the io thread.
static_assert(std::is_nothrow_move_assignable_v<RingEvent>);

class RingPublisher final : public EventPublisher {
public:
    explicit RingPublisher(SequencedProducer<RingEvent> producer) : producer_(std::move(producer)) {}
    // A reserved event is never refused: the reserved slots, or its wait for room, take it.
    bool try_publish(KestaEventInternal&& event) noexcept override {
        if (const RingClass cls = event.ring_class(); cls != RingClass::Droppable) {
            producer_.publish_reserved(std::move(event), cls);
            return true;
        }
        return producer_.try_publish([&](RingEvent& slot) noexcept { slot = std::move(event); });
    }
    // Data and markers only (EventPublisher's contract): no class to look at. Flattened, so
    // that the slot's assignment, the release of the event it held included, is inlined
    // however large the rest of the unit has grown: left to the compiler's judgement it
    // became a call for every event once the reserve's code was added.
    [[gnu::flatten]] bool try_publish_later(KestaEventInternal&& event) noexcept override {
        assert(event.ring_class() == RingClass::Droppable);
        return producer_.try_publish_later([&](RingEvent& slot) noexcept { slot = std::move(event); });
    }
    void flush() noexcept override { producer_.flush(); }

private:
    SequencedProducer<RingEvent> producer_;
};

}  // namespace

std::unique_ptr<EventPublisher> make_ring_publisher(SequencedProducer<RingEvent> producer) {
    return std::make_unique<RingPublisher>(std::move(producer));
}

}  // namespace corvexa::kesta
