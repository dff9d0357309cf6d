#include <gtest/gtest.h>

#include "corvexa/orva/endpoint_args.hpp"

using namespace corvexa;
using orva::EndpointError;

TEST(EndpointError, ParamsAndNameBecomeConfigErrors) {
    const Error params = Error::from(EndpointError{EndpointError::InvalidParams{"bad"}});
    EXPECT_EQ(params.display(), "configuration error (endpoint.params: bad): endpoint.params: bad");
    const Error name = Error::from(EndpointError{EndpointError::UnknownEndpoint{"no such endpoint"}});
    EXPECT_EQ(name.display(), "configuration error (endpoint.name: no such endpoint): endpoint.name: no such endpoint");
    const auto* c = name.get_if<Error::Config>();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(std::holds_alternative<ConfigErrorKind::InvalidValue>(c->kind.v));
    EXPECT_EQ(c->source, nullptr);
}

TEST(EndpointError, WrappedErrorPassesUnchanged) {
    for (Error inner : {Error::timeout(7), Error::io(IoError::other("x")),
                        Error(Error::Grpc{GrpcStatusKind::Aborted, "m", Duration::from_secs(1), 409})}) {
        const Error out = Error::from(EndpointError{EndpointError::Wrapped{inner}});
        EXPECT_EQ(out.index(), inner.index());
        EXPECT_EQ(out.debug(), inner.debug());
    }
}
