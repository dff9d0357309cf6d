// What a stop watches: the token or flag it was made from, one token and one flag added,
// and a request of any of them; one asked to watch more than that is requested at once
// rather than deaf to what it could not keep.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>

#include "corvexa/util/stop.hpp"

namespace corvexa::util {
namespace {

TEST(Stop, EachTokenAndFlagItWatchesRequestsIt) {
    std::stop_source own, added;
    std::atomic<bool> flag{false};
    const Stop joined = Stop(own.get_token()).also(added.get_token()).also(flag);
    EXPECT_TRUE(joined.possible());
    EXPECT_FALSE(joined.requested());
    added.request_stop();
    EXPECT_TRUE(joined.requested()) << "the added token";
    EXPECT_FALSE(Stop(own.get_token()).requested()) << "its own token is apart";

    std::stop_source other;
    const Stop by_flag = Stop(flag).also(other.get_token());
    EXPECT_FALSE(by_flag.requested());
    flag.store(true);
    EXPECT_TRUE(by_flag.requested()) << "the flag it was made from";
    EXPECT_TRUE(joined.requested());

    EXPECT_FALSE(Stop::never().possible());
    EXPECT_FALSE(Stop::never().also(std::stop_token{}).possible()) << "a token nothing can request adds nothing";
}

TEST(Stop, OneAskedToWatchMoreThanItCanIsRequestedAtOnce) {
    std::stop_source first, second, third;
    std::atomic<bool> flag{false}, other_flag{false};
    // (the stop, whether it is requested before anything is)
    const struct {
        const char* what;
        Stop stop;
        bool requested;
    } cases[] = {
        {"a third token", Stop(first.get_token()).also(second.get_token()).also(third.get_token()), true},
        {"a second added token on a flag's stop", Stop(flag).also(first.get_token()).also(second.get_token()), true},
        {"a second flag", Stop(first.get_token()).also(flag).also(other_flag), true},
        {"a second flag on a flag's stop", Stop(flag).also(other_flag), true},
        {"the added token again", Stop(first.get_token()).also(second.get_token()).also(second.get_token()), false},
        {"the flag again", Stop(flag).also(flag), false},
        {"a token nothing can request", Stop(first.get_token()).also(second.get_token()).also(std::stop_token{}),
         false},
        {"a token and a flag added", Stop(first.get_token()).also(second.get_token()).also(flag), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.stop.requested(), c.requested) << c.what;
        EXPECT_TRUE(c.stop.possible()) << c.what;
    }
    // What the refused stop was made from still stops the road as before.
    EXPECT_EQ(cases[0].stop.token(), first.get_token());
}

}  // namespace
}  // namespace corvexa::util
