#pragma once
// What one buffered band task carries of the client: shared handles to the request
// semaphore, the session and the channel pool, a copy of the retry policy and a QueryInfo
// template. Holding it keeps those alive until the band ends, whatever happens to the
// request or the client meanwhile.
#include <memory>
#include <stop_token>
#include <string>

#include "corvexa/auth/session.hpp"
#include "corvexa/config/retry.hpp"
#include "corvexa/grpc/pool.hpp"
#include "corvexa/orva/proto/messages.hpp"
#include "corvexa/orva/retry/last_failure.hpp"
#include "corvexa/util/semaphore.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::orva {

struct ShardDispatch {
    proto::QueryInfo query_info_template;  // session UUID empty
    config::RetryPolicy retry;
    std::shared_ptr<util::Semaphore> request_semaphore;
    auth::SessionToken session;
    grpc::ChannelPool pool;
    std::shared_ptr<retry::LastFailure> last_failure;  // the pull's, shared by its bands
    util::Stop stop;                                   // the pull's (RequestContext::stop)

    // The template with `session_uuid` as its auth token; one per attempt, so a
    // refreshed session reaches the next attempt.
    proto::QueryInfo query_info(std::string session_uuid) const {
        proto::QueryInfo out = query_info_template;
        out.auth_token = proto::AuthToken{std::move(session_uuid)};
        return out;
    }
};

}  // namespace corvexa::orva
