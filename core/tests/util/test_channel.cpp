// The bounded channel between tasks.
#include <vector>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>

#include "async_test_support.hpp"
#include "corvexa/util/channel.hpp"
#include "corvexa/util/use_op.hpp"

namespace corvexa::util {
namespace {

Task<void> produce(Channel<int>* ch, int n) {
    for (int i = 0; i < n; ++i) co_await ch->async_send(std::error_code{}, i, util::use_op);
    co_await ch->async_send(asio::error::eof, 0, util::use_op);
    co_return Result<void>{};
}

Task<std::vector<int>> consume(Channel<int>* ch) {
    std::vector<int> got;
    for (;;) {
        std::error_code ec;
        int v = co_await ch->async_receive(asio::redirect_error(util::use_op, ec));
        if (ec == asio::error::eof) break;
        if (ec) co_return fail(Error::io(IoError::other(ec.message())));
        got.push_back(v);
    }
    co_return got;
}

class Channels : public testing::RuntimeTest {};

TEST_F(Channels, DeliversInOrderThroughASmallBufferUpToTheEndMarker) {
    Channel<int> ch(rt_->executor(), 1);
    auto consumer = start(consume(&ch));
    auto producer = start(produce(&ch, 20));
    EXPECT_TRUE(producer.wait().has_value());
    auto got = consumer.wait();
    ASSERT_TRUE(got.has_value() && got->has_value());
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(**got, want);
}

TEST_F(Channels, CloseDropsWhatIsStillBuffered) {
    Channel<int> ch(rt_->executor(), 4);
    ASSERT_TRUE(ch.try_send(std::error_code{}, 1));
    ch.close();
    bool received = false;
    EXPECT_FALSE(ch.try_receive([&](std::error_code, int) { received = true; }));
    EXPECT_FALSE(received);
}

}  // namespace
}  // namespace corvexa::util
