#pragma once
// The bounds on what a server may send on one HTTP/2 connection: the size of a head, the
// informational heads before it, the frames for streams that are over and the frames that
// carry nothing. Past any of them the call, or the connection, fails as the server's fault
// (grpc/session.cpp); the connection's own state counts against them (connection_impl.hpp).
#include <cstddef>
#include <cstdint>

namespace corvexa::grpc::detail {

// The largest decoded header list a response's head or trailers may have, advertised as
// SETTINGS_MAX_HEADER_LIST_SIZE. A few kilobytes of HPACK that name one large table entry
// many times decode to hundreds of megabytes; past this bound the call fails at once.
inline constexpr std::uint32_t kMaxHeaderList = 64 * 1024;
inline constexpr std::size_t kHeaderFieldOverhead = 32;
// Informational (1xx) heads a call takes before its final head: servers send a 100 or a
// 103 or two. Past these the call fails as the server's fault.
inline constexpr int kMaxInformationalHeads = 8;
// Streams that are over whose late frames are counted one by one; frames for those
// forgotten share kStrayFrames for the connection's life.
inline constexpr std::size_t kRememberedOver = 1024;
inline constexpr int kStrayFrames = 16;

// What a server may still send for a stream once it is over: the head, trailers or DATA
// that were on their way when this side reset it, DATA within the credit it had then.
// After its own end or reset it may send nothing (RFC 9113, 5.1); the same small
// allowance covers a frame it had queued behind either.
// A connection whose server goes past it is ended: nghttp2 would read and decode every
// such frame, for as long as the server sends them, calls or none.
inline constexpr int kLateFrames = 4;
inline constexpr std::size_t kLateBytes = 16 * 1024;

// Frames that carry no data and answer nothing this side asked: WINDOW_UPDATE, RST_STREAM
// for a stream that is over, PRIORITY, PING and SETTINGS acknowledgements never asked for,
// frames of a type this side does not know, DATA without data or end on an open stream,
// CONTINUATION without a header fragment, every GOAWAY after the first whatever its last
// stream id, and PINGs and SETTINGS that ask for an answer past their own allowance
// (kAskedFrames, given back kAskedFramesPerSecond and one by each frame that carries
// something). Each is legal alone and nghttp2 reads it and does nothing, or queues its
// answer; sent without end they keep the reader busy for as long as the connection lives
// (a whole CPU, calls or none), and a call waits for its deadline behind them. They draw
// on an allowance of kEmptyFrames per connection; each frame that carries something, a
// head or DATA with data either way, received or sent, gives back kEmptyFramesPerFrame,
// and time gives back kEmptyFramesPerSecond. A connection past it is ended as the
// server's fault.
// A correct server stays within it for ever: a WINDOW_UPDATE on the stream and one on the
// connection for every DATA frame is paid by the frame itself, padding rides on DATA that
// carries data, its PINGs and SETTINGS come a few a second or ride on frames that carry
// something (a PING to time each DATA frame), and 100 a second leaves a WINDOW_UPDATE or
// PRIORITY every 10 ms on an idle connection free. A flood at full rate is past it within
// its first 13 KB, one read; one held just under the refill costs nghttp2's reading of 100
// frames a second, microseconds.
// A GOAWAY that tells something new is free: the first, the first that names an error,
// and one whose lower last stream id refuses an open stream (one per stream at most). The
// other frames are bounded by what they do: heads by a stream's messages (nghttp2 refuses
// a head after the trailers), header fragments by the header list's limit,
// acknowledgements by what this side asked, and a PUSH_PROMISE is nghttp2's connection
// error (this side's first SETTINGS refuses push).
inline constexpr int kEmptyFrames = 1000;
inline constexpr int kEmptyFramesPerFrame = 2;
inline constexpr int kEmptyFramesPerSecond = 100;
inline constexpr int kAskedFrames = 10;
inline constexpr int kAskedFramesPerSecond = 5;

}  // namespace corvexa::grpc::detail
