#include "corvexa/orva/decode/stop.hpp"

namespace corvexa::orva::decode {

namespace {

thread_local const std::stop_token* t_stop = nullptr;

}  // namespace

StopScope::StopScope(const std::stop_token& stop) noexcept : previous_(t_stop) { t_stop = &stop; }

StopScope::~StopScope() { t_stop = previous_; }

const std::stop_token* decode_stop() noexcept { return t_stop; }

void throw_if_stopped() {
    if (t_stop != nullptr && t_stop->stop_requested()) throw Stopped{};
}

}  // namespace corvexa::orva::decode
