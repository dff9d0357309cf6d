#pragma once
// How a store of kept memory (and the idle thread's own state) lives: made on first use
// and never destroyed, since what it keeps may be given back by threads still running
// at exit; its lock `mu` held across fork, since a child forked while another thread
// held it would wait for it for ever; and, for a store, emptied by the idle thread
// (hand_back_when_idle) through its `hand_back()`.
#include <pthread.h>

#include <new>
#include <utility>

#include "corvexa/util/kept/budget.hpp"

namespace corvexa::util {

// Whether the idle thread empties a lasting store.
enum class HandBack : bool { no, when_idle };

// The store `Self()` returns, made as `T(args...)`: call it once, from Self's own
// static initialiser (`static T& t = make_lasting<T, self>(...)`). A store registers with
// the idle thread before its fork handlers, so a fork takes the idle thread's lock after
// the store's, the order a keep takes them in. In a forked child the lock is unlocked, or
// `in_child()` is called where T has one.
//
// It is made in static storage of its own rather than on the heap: a first use, which may
// come inside a step that must not throw (a read's completion), allocates nothing for it.
template <class T, T& (*Self)(), HandBack Idle = HandBack::when_idle, class... Args>
T& make_lasting(Args&&... args) {
    alignas(T) static unsigned char storage[sizeof(T)];
    T* const made = ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...);
    if constexpr (Idle == HandBack::when_idle) hand_back_when_idle([]() noexcept { Self().hand_back(); });
    pthread_atfork([] { Self().mu.lock(); }, [] { Self().mu.unlock(); },
                   [] {
                       if constexpr (requires(T& t) { t.in_child(); }) Self().in_child();
                       else Self().mu.unlock();
                   });
    return *made;
}

}  // namespace corvexa::util
