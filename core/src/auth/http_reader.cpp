#include "http_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "corvexa/util/text.hpp"

namespace corvexa::auth::detail {

namespace {

constexpr std::string_view kMalformedHead = "malformed response head";
constexpr std::string_view kBadChunking = "malformed chunked framing";
constexpr std::string_view kTooLarge = "the body exceeds the size limit";
// A chunk-size line holds at most this many significant hex digits (64 bits).
constexpr std::size_t kMaxHexDigits = 16;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The elements of a comma-separated field value, white space around each removed; empty
// elements are skipped, as the list syntax allows.
std::vector<std::string_view> list_elements(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = trim(value.substr(0, comma));
        if (!element.empty()) out.push_back(element);
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

// "HTTP/1.x NNN reason", the reason optional.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
    const auto code = parse_decimal(line.substr(9, 3));
    if (!code || *code < 100) return std::nullopt;
    return static_cast<std::uint16_t>(*code);
}

}  // namespace

HttpResponseReader::State HttpResponseReader::fail(std::string text) {
    state_ = State::Failed;
    phase_ = Phase::End;
    failure_ = std::move(text);
    body_.clear();
    return state_;
}

HttpResponseReader::State HttpResponseReader::body_unreadable(std::string reason) {
    state_ = State::Done;
    phase_ = Phase::End;
    body_complete_ = false;
    failure_ = std::move(reason);
    body_.clear();
    return state_;
}

HttpResponseReader::State HttpResponseReader::body_done() {
    state_ = State::Done;
    phase_ = Phase::End;
    body_complete_ = true;
    return state_;
}

// Moves the bytes up to the next LF into line_ and returns how many it took (the LF
// included); `complete` tells whether the LF came. npos: the line would run past the
// bytes its head or framing may still take.
std::size_t HttpResponseReader::take_line(std::string_view bytes, bool& complete) {
    const std::size_t n = std::min(bytes.size(), line_budget_);
    const std::size_t lf = bytes.substr(0, n).find('\n');
    complete = lf != std::string_view::npos;
    if (!complete && n < bytes.size()) return std::string_view::npos;
    const std::size_t taken = complete ? lf + 1 : n;
    line_.append(bytes.substr(0, complete ? lf : n));
    line_budget_ -= taken;
    return taken;
}

bool HttpResponseReader::field_line(std::string_view line, std::vector<std::pair<std::string, std::string>>& into) {
    if (line.find('\0') != std::string_view::npos) return false;
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete fold continues the field before it; none can come first.
        if (into.empty()) return false;
        std::string& value = into.back().second;
        const std::string_view more = trim(line);
        if (!more.empty() && !value.empty()) value += ' ';
        value += more;
        return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
    into.emplace_back(text::ascii_lower(name), std::string(trim(line.substr(colon + 1))));
    return true;
}

bool HttpResponseReader::head_line(std::string_view line) {
    if (phase_ == Phase::StatusLine) {
        const auto status = parse_status_line(line);
        if (!status) return false;
        head_ = ResponseHead{};
        head_.status = *status;
        phase_ = Phase::Fields;
        return true;
    }
    return field_line(line, head_.fields);
}

HttpResponseReader::State HttpResponseReader::head_end() {
    for (const auto& [name, value] : head_.fields) {
        if (name == "content-length") {
            const auto elements = list_elements(value);
            if (elements.empty()) return fail(std::string(kMalformedHead));
            for (const std::string_view e : elements) {
                const auto n = parse_decimal(e);
                if (!n || (head_.content_length && *head_.content_length != *n)) return fail(std::string(kMalformedHead));
                head_.content_length = n;
            }
        } else if (name == "transfer-encoding") {
            for (const std::string_view e : list_elements(value)) head_.transfer_codings.push_back(text::ascii_lower(e));
        }
    }
    const std::uint16_t status = head_.status;
    if (status < 200 && status != 101) {
        // An informational head: the response proper follows.
        phase_ = Phase::StatusLine;
        line_budget_ = kMaxHeadBytes;
        return state_;
    }
    if (status < 200 || status > 299) {
        // Only a 2xx body is read.
        state_ = State::Done;
        phase_ = Phase::End;
        return state_;
    }
    if (status == 204) return body_done();
    if (!head_.transfer_codings.empty()) {
        if (head_.transfer_codings != std::vector<std::string>{"chunked"})
            return body_unreadable("a transfer coding other than chunked alone");
        // Either could be the framing a proxy on the way went by: the body is unreadable.
        if (head_.content_length) return body_unreadable("both Content-Length and Transfer-Encoding");
        // Chunk framing adds little to a body: this much of it is not a login answer.
        line_budget_ = max_body_ > (std::numeric_limits<std::size_t>::max() - 4096) / 2
                           ? std::numeric_limits<std::size_t>::max()
                           : 2 * max_body_ + 4096;
        phase_ = Phase::ChunkSize;
        return state_;
    }
    if (head_.content_length) {
        if (*head_.content_length > max_body_) return body_unreadable(std::string(kTooLarge));
        if (*head_.content_length == 0) return body_done();
        remaining_ = *head_.content_length;
        phase_ = Phase::Length;
        return state_;
    }
    phase_ = Phase::ToClose;
    return state_;
}

// "size[;extensions]": the size in hex, checked against the limit before it is added to
// anything; the extensions are ignored.
bool HttpResponseReader::chunk_size_line(std::string_view line) {
    const std::string_view size_text = trim(line.substr(0, line.find(';')));
    if (size_text.empty() || size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return false;
    const std::string_view digits = size_text.substr(std::min(size_text.find_first_not_of('0'), size_text.size()));
    if (digits.size() > kMaxHexDigits) return false;
    std::uint64_t size = 0;
    if (!digits.empty()) std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (size > max_body_) return false;
    remaining_ = size;
    phase_ = size == 0 ? Phase::Trailers : Phase::ChunkData;
    return true;
}

HttpResponseReader::State HttpResponseReader::feed(std::string_view bytes) {
    while (!bytes.empty() && state_ == State::NeedMore) {
        switch (phase_) {
            case Phase::StatusLine:
            case Phase::Fields:
            case Phase::ChunkSize:
            case Phase::Trailers: {
                const bool in_head = phase_ == Phase::StatusLine || phase_ == Phase::Fields;
                bool complete = false;
                const std::size_t taken = take_line(bytes, complete);
                if (taken == std::string_view::npos) {
                    if (in_head) return fail(fmt::format("response head exceeds {} bytes", kMaxHeadBytes));
                    return body_unreadable("the chunk framing exceeds its bound");
                }
                bytes.remove_prefix(taken);
                if (!complete) break;
                std::string line = std::move(line_);
                line_.clear();
                // CRLF ends every line; a CR or LF alone is refused, not guessed at.
                if (line.empty() || line.back() != '\r' || line.find('\r') != line.size() - 1)
                    return in_head ? fail(std::string(kMalformedHead)) : body_unreadable(std::string(kBadChunking));
                line.pop_back();
                if (in_head) {
                    if (phase_ == Phase::Fields && line.empty()) {
                        head_end();
                    } else if (!head_line(line)) {
                        return fail(std::string(kMalformedHead));
                    }
                } else if (phase_ == Phase::ChunkSize) {
                    if (!chunk_size_line(line)) return body_unreadable(std::string(kBadChunking));
                    if (body_.size() + remaining_ > max_body_) return body_unreadable(std::string(kTooLarge));
                } else if (line.empty()) {
                    body_done();
                } else if (!field_line(line, trailers_)) {
                    return body_unreadable(std::string(kBadChunking));
                }
                break;
            }
            case Phase::Length:
            case Phase::ChunkData: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
                body_.append(bytes.substr(0, n));
                bytes.remove_prefix(n);
                remaining_ -= n;
                if (remaining_ == 0) {
                    if (phase_ == Phase::Length) return body_done();
                    phase_ = Phase::ChunkCr;
                }
                break;
            }
            case Phase::ChunkCr:
            case Phase::ChunkLf: {
                const char want = phase_ == Phase::ChunkCr ? '\r' : '\n';
                if (bytes.front() != want) return body_unreadable(std::string(kBadChunking));
                bytes.remove_prefix(1);
                phase_ = phase_ == Phase::ChunkCr ? Phase::ChunkLf : Phase::ChunkSize;
                break;
            }
            case Phase::ToClose:
                if (bytes.size() > max_body_ - body_.size()) return body_unreadable(std::string(kTooLarge));
                body_.append(bytes);
                bytes = {};
                break;
            case Phase::End:
                return state_;
        }
    }
    return state_;
}

HttpResponseReader::State HttpResponseReader::finish(bool clean) {
    if (state_ != State::NeedMore) return state_;
    switch (phase_) {
        case Phase::StatusLine:
        case Phase::Fields:
            return fail("connection closed before a response arrived");
        case Phase::ToClose:
            if (!clean) return body_unreadable("the body ran to an end of the connection without a TLS close");
            return body_done();
        default:
            return body_unreadable("the body was cut short");
    }
}

}  // namespace corvexa::auth::detail
