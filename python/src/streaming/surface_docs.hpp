// The signatures and docstrings of the streaming methods that `StreamView` and
// `StreamingClient` share. A `StreamingSession` forwards to whichever owns it, so the stub
// gives the session these same methods: one text for all three.
#pragma once

namespace corvexa::python::surface_docs {

// The stub's `_StreamEvent` is the union of every event class a callback receives.
inline constexpr const char* kStartStreamingSig =
    "def start_streaming(self, callback: collections.abc.Callable[[_StreamEvent], object]) -> None";
inline constexpr const char* kSubscribeSig = "def subscribe(self, sub: corvexa.Subscription) -> None";
inline constexpr const char* kUnsubscribeSig = "def unsubscribe(self, sub: corvexa.Subscription) -> None";
inline constexpr const char* kSubscribeManySig =
    "def subscribe_many(self, subs: collections.abc.Iterable[corvexa.Subscription]) -> None";
inline constexpr const char* kUnsubscribeManySig =
    "def unsubscribe_many(self, subs: collections.abc.Iterable[corvexa.Subscription]) -> None";

inline constexpr const char* kIsStreaming =
    "is_streaming($self)\n\nTrue while a streaming session is installed, its dispatcher has not failed and it "
    "has not stopped reconnecting for good: after ReconnectsExhausted it is False until a reconnect() or a new "
    "start.";
inline constexpr const char* kIsAuthenticated =
    "is_authenticated($self)\n\nTrue while a session is installed, the server has confirmed its login and its "
    "dispatcher has not failed; False before start_streaming() and after stop_streaming().";
inline constexpr const char* kAwaitDrain =
    "await_drain($self, timeout_ms)\n\nBlocks, without the interpreter lock, until the dispatchers of stopped "
    "sessions have delivered their last events, for at most `timeout_ms` milliseconds (a non-negative int). "
    "Returns True when none is left running, False at the timeout; once a stop has returned, True at once unless "
    "the stop warned that its wait ran out. Called inside the callback it does not wait for that callback's own "
    "dispatcher, which ends once the callback returns.";
inline constexpr const char* kSubscribe =
    "subscribe($self, sub)\n\nSubscribes to `sub`, a Subscription made by Contract.quote(), .trade(), "
    ".open_interest(), .market_value() or SecType.<TYPE>.full_trades(). "
    "Raises TypeError for any other value; when no session is streaming (call start_streaming() first) "
    "NetworkError on a client's stream view and RuntimeError on a StreamingClient; NetworkError \"streaming is "
    "reconnecting\" while a reconnect() replaces the session; NetworkError \"the session stopped reconnecting\", "
    "with the reason and the attempts, once it has given up (ReconnectsExhausted); RateLimitError \"subscribe "
    "refused\", with nothing sent, when the requests that repeat a subscription while an earlier one waits for "
    "the server's answer, and whose answers can still change the list, reach their bound; and the connection's "
    "error when the request cannot be sent. When the requests waiting unsent for the server fill the session's queue, it waits for room as the "
    "server reads; "
    "Ctrl-C, a stop or a reconnect() ends the wait and leaves nothing subscribed, and a server that has taken "
    "nothing for half the streaming time-out (Config.streaming_timeout_ms) gets the call refused with "
    "NetworkError \"command queue full\".";
inline constexpr const char* kUnsubscribe =
    "unsubscribe($self, sub)\n\nEnds the subscription `sub` (a Subscription, as for subscribe()); raises, and "
    "waits for room, as subscribe() does.";
inline constexpr const char* kSubscribeMany =
    "subscribe_many($self, subs)\n\nsubscribe() for each Subscription of the iterable `subs`, in order. Every "
    "item is checked before the first request is sent: one that is not a Subscription raises TypeError and "
    "nothing is sent. The requests are queued together, waiting for room as the server reads, so a list of any "
    "length is taken whole; one that would pass the bound on repeated requests waiting for an answer is refused "
    "whole, as subscribe() is. Ctrl-C during the wait raises KeyboardInterrupt and leaves subscribed (listed, and "
    "sent) the items queued before it, the rest not; a stop or a reconnect() ends it the same way, with their "
    "error.";
inline constexpr const char* kUnsubscribeMany =
    "unsubscribe_many($self, subs)\n\nunsubscribe() for each Subscription of the iterable `subs`, in order; "
    "raises as subscribe_many() does, and waits for room as it does. Ctrl-C during the wait leaves unsubscribed "
    "the items queued before it, and the rest still subscribed.";
inline constexpr const char* kActiveSubscriptions =
    "active_subscriptions($self)\n\nThe per-contract subscriptions of the session installed now, as a new list "
    "of new Subscription objects at each call: a Subscription compares by identity, so none of them equals the "
    "one you subscribed with; match them by (kind, contract, sec_type). After a reconnect() whose new session "
    "did not start and that keeps the subscriptions for the next reconnect(), the kept ones. With no session "
    "installed and none kept (before start_streaming(), after stop_streaming()) a client's stream view raises "
    "NetworkError, as its subscribe() does, and a StreamingClient gives an empty list.";
inline constexpr const char* kActiveFullSubscriptions =
    "active_full_subscriptions($self)\n\nThe full-stream subscriptions (trades or open interest of a security "
    "type) of the session installed now, as a new list of new Subscription objects, compared by identity as "
    "active_subscriptions() says; the kept ones after a failed reconnect() that keeps them, and with no "
    "session installed and none kept, raises or is empty as it says.";
inline constexpr const char* kPanicCount =
    "panic_count($self)\n\nHow many times the callback raised (each reported through sys.unraisablehook while "
    "delivery went on), over every session so far; the count survives stop and reconnect.";
inline constexpr const char* kDroppedEventCount =
    "dropped_event_count($self)\n\nHow many events were dropped because the event ring was full while the "
    "callback fell behind, over every session so far.";
inline constexpr const char* kRingCapacity =
    "ring_capacity($self)\n\nThe number of slots of the current session's event ring; 0 without a session.";
inline constexpr const char* kRingOccupancy =
    "ring_occupancy($self)\n\nEvents received but not yet handed to the callback; 0 without a session.";
inline constexpr const char* kMillisSinceLastEvent =
    "millis_since_last_event($self)\n\nMilliseconds since the current session last received a frame, or None "
    "without a session or before its first frame.";
inline constexpr const char* kLastEventReceivedAt =
    "last_event_received_at_unix_nanos($self)\n\nWhen the current session last received a frame, in "
    "nanoseconds since the Unix epoch; 0 without a session or before its first frame.";
inline constexpr const char* kLastConnectedAddr =
    "last_connected_addr($self)\n\nThe \"host:port\" of the server the current session is connected to, or "
    "None without a session.";

}  // namespace corvexa::python::surface_docs
