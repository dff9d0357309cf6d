#pragma once
// The io loop's publisher over a session's event ring.
#include <memory>

#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/ring.hpp"

namespace corvexa::kesta {

// Publishing writes into the ring's next free slot or refuses at once when the ring is
// full (the io loop counts the drop); it never waits. A reserved event (the session's own
// or the server's word, KestaEventInternal::ring_class) is never refused: it takes the
// ring's reserved slots, or waits for room ahead of what comes after it
// (SequencedProducer::publish_reserved).
// Releasing the publisher releases the producer, which ends the stream for the drainer.
std::unique_ptr<EventPublisher> make_ring_publisher(SequencedProducer<RingEvent> producer);

}  // namespace corvexa::kesta
