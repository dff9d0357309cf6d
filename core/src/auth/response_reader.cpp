#include "response_reader.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvexa/util/secret.hpp"

namespace corvexa::auth::detail {

namespace {

// The parser's token buffer has this type, so the session identifier it passes through
// is wiped with the buffer.
using WipingString = std::basic_string<char, std::char_traits<char>, util::WipingAllocator<char>>;
using WipingJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

enum class Member : std::uint8_t {
    None, Unknown,
    SessionId, User, SessionCreated,                       // AuthResponse
    Email, Stock, Options, Indices, InterestRate,          // AuthUser
};

struct MemberName {
    std::string_view name;
    Member member;
};

constexpr MemberName kResponseMembers[] = {
    {"sessionId", Member::SessionId}, {"user", Member::User}, {"sessionCreated", Member::SessionCreated}};
constexpr MemberName kUserMembers[] = {
    {"email", Member::Email},
    {"stockSubscription", Member::Stock},
    {"optionsSubscription", Member::Options},
    {"indicesSubscription", Member::Indices},
    {"interestRateSubscription", Member::InterestRate},
};

enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Binary, Object, Array };

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "boolean";
        case Kind::Integer: return "integer";
        case Kind::Float: return "floating point";
        case Kind::String: return "string";
        case Kind::Binary: return "bytes";
        case Kind::Object: return "map";
        case Kind::Array: return "sequence";
    }
    return "value";
}

class Reader {
public:
    using number_integer_t = WipingJson::number_integer_t;
    using number_unsigned_t = WipingJson::number_unsigned_t;
    using number_float_t = WipingJson::number_float_t;
    using string_t = WipingJson::string_t;
    using binary_t = WipingJson::binary_t;

    bool null() { return value(Kind::Null); }
    bool boolean(bool) { return value(Kind::Boolean); }
    bool number_integer(number_integer_t v) { return value(Kind::Integer, v); }
    bool number_unsigned(number_unsigned_t v) {
        // Beyond the signed 64-bit range is beyond any tier's range too.
        const auto clamped = v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(v);
        return value(Kind::Integer, clamped);
    }
    template <class Text>  // the binary readers pass a plain std::string here
    bool number_float(number_float_t, const Text&) { return value(Kind::Float); }
    bool binary(binary_t&) { return value(Kind::Binary); }

    bool string(string_t& s) {
        const Member m = pending_;
        if (!value(Kind::String)) return false;
        if (m == Member::SessionId) {
            out_.session_id = util::SecretString(std::string_view(s.data(), s.size()));
            util::secure_wipe(s.data(), s.size());
        } else if (m == Member::SessionCreated) {
            out_.session_created.emplace(s.data(), s.size());
        } else if (m == Member::Email) {
            out_.user->email.emplace(s.data(), s.size());
        }
        return true;
    }

    bool start_object(std::size_t) { return value(Kind::Object); }
    bool start_array(std::size_t) { return value(Kind::Array); }

    bool end_array() {
        --skip_;  // arrays occur only inside skipped values
        return true;
    }

    bool end_object() {
        if (skip_ > 0) {
            --skip_;
        } else if (level_ == Level::User) {
            level_ = Level::Response;
        } else if (!has_session_id_) {
            return failed("missing field `sessionId` in struct AuthResponse");
        } else {
            level_ = Level::Done;
        }
        return true;
    }

    bool key(string_t& k) {
        if (skip_ > 0) return true;
        const std::string_view name(k.data(), k.size());
        const bool user = level_ == Level::User;
        pending_ = Member::Unknown;
        for (const auto& [n, m] : user ? std::span<const MemberName>(kUserMembers)
                                       : std::span<const MemberName>(kResponseMembers)) {
            if (n == name) pending_ = m;
        }
        if (pending_ == Member::Unknown) return true;
        const auto bit = 1u << static_cast<unsigned>(pending_);
        if (seen_ & bit)
            return failed(fmt::format("duplicate field `{}` in struct {}", name, user ? "AuthUser" : "AuthResponse"));
        seen_ |= bit;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The parser's own text quotes the input; only the position is kept.
        if (error_.empty()) error_ = fmt::format("invalid JSON at byte {} reading struct AuthResponse", position);
        return false;
    }

    std::expected<AuthResponse, std::string> finish(bool parsed) && {
        if (!parsed || level_ != Level::Done) {
            if (error_.empty()) error_ = "invalid JSON reading struct AuthResponse";
            return std::unexpected(std::move(error_));
        }
        return std::move(out_);
    }

private:
    enum class Level : std::uint8_t { Top, Response, User, Done };

    bool failed(std::string reason) {
        error_ = std::move(reason);
        return false;
    }

    bool invalid_type(Kind k, std::string_view expected) {
        return failed(fmt::format("invalid type: {}, expected {}", kind_name(k), expected));
    }

    // Every value event: a scalar, or the start of an object or array.
    bool value(Kind k, std::int64_t integer = 0) {
        const bool opens = k == Kind::Object || k == Kind::Array;
        if (skip_ > 0) {
            if (opens) ++skip_;
            return true;
        }
        if (level_ == Level::Top) {
            if (k != Kind::Object) return invalid_type(k, "struct AuthResponse");
            level_ = Level::Response;
            return true;
        }
        const Member m = pending_;
        pending_ = Member::None;
        switch (m) {
            case Member::None:
            case Member::Unknown:
                if (opens) skip_ = 1;
                return true;
            case Member::SessionId:
                if (k != Kind::String) return invalid_type(k, "a string for `sessionId` in struct AuthResponse");
                has_session_id_ = true;
                return true;
            case Member::User:
                if (k == Kind::Null) return true;
                if (k != Kind::Object) return invalid_type(k, "struct AuthUser");
                out_.user.emplace();
                level_ = Level::User;
                return true;
            case Member::SessionCreated:
            case Member::Email:
                if (k == Kind::Null || k == Kind::String) return true;
                return invalid_type(k, "a string or null");
            case Member::Stock:
            case Member::Options:
            case Member::Indices:
            case Member::InterestRate:
                return tier(m, k, integer);
        }
        return true;
    }

    bool tier(Member m, Kind k, std::int64_t v) {
        if (k == Kind::Null) return true;
        if (k != Kind::Integer) return invalid_type(k, "i32 in struct AuthUser");
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return failed(fmt::format("invalid value: integer `{}`, expected i32 in struct AuthUser", v));
        auto& user = *out_.user;
        auto& slot = m == Member::Stock     ? user.stock_subscription
                     : m == Member::Options ? user.options_subscription
                     : m == Member::Indices ? user.indices_subscription
                                            : user.interest_rate_subscription;
        slot = static_cast<std::int32_t>(v);
        return true;
    }

    Level level_ = Level::Top;
    Member pending_ = Member::None;
    int skip_ = 0;  // depth inside a skipped value
    std::uint32_t seen_ = 0;  // one bit per Member
    bool has_session_id_ = false;
    AuthResponse out_;
    std::string error_;
};

}  // namespace

std::expected<AuthResponse, std::string> read_auth_response(std::string_view body) {
    Reader reader;
    const bool parsed = WipingJson::sax_parse(body.begin(), body.end(), &reader, WipingJson::input_format_t::json,
                                              /*strict=*/true);
    return std::move(reader).finish(parsed);
}

}  // namespace corvexa::auth::detail
