# Precompiled headers: the standard library, fmt and Asio's coroutine machinery are
# parsed by nearly every unit of the core, its tests and the binding; each target parses
# them once instead.
#
#   corvexa_precompile(<target> [extra headers...])
#
# The sets hold only headers that do not change with the tables, so an edit to a table
# never rebuilds a precompiled header. Units stay self-contained: the lint checks them
# without the precompiled header (scripts/lint.py). CORVEXA_PCH=OFF turns it off.

option(CORVEXA_PCH "Precompile the headers most units include" ON)

set(CORVEXA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <system_error> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/error.hpp> <asio/post.hpp>
  <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp>
  [["corvexa/error.hpp"]] [["corvexa/util/task.hpp"]])

function(corvexa_precompile target)
  if(NOT CORVEXA_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${CORVEXA_PCH_HEADERS} ${ARGN})
endfunction()
