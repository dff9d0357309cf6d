// The unified client's flat-file requests: its own credentials and flat-file settings,
// and a verifier made from its streaming pin and host names (the flat-file servers are
// the streaming hosts on other ports).
#include "corvexa/client/client.hpp"
#include "corvexa/flatfiles/decoded.hpp"
#include "corvexa/kesta/connection.hpp"

namespace corvexa::client {

namespace {

// The request owns copies of everything it reads, so it does not depend on the client
// once made, and holds the runtime whose blocking pool it runs on.
util::Task<std::string> to_path(std::shared_ptr<util::Runtime> runtime, auth::Credentials credentials,
                                config::FlatFilesConfig settings,
                                Result<std::shared_ptr<const kesta::PinnedVerifier>> verifier,
                                flatfiles::SecType sec_type, flatfiles::ReqType req_type, std::string date,
                                std::string path, flatfiles::FlatFileFormat format) {
    if (!verifier) co_return fail(std::move(verifier.error()));
    co_return co_await flatfiles::flatfile_request_with_config(*runtime, std::move(credentials), sec_type, req_type,
                                                                std::move(date), std::move(path), format,
                                                                std::move(settings), std::move(*verifier));
}

util::Task<std::vector<flatfiles::FlatFileRow>> to_memory(
    std::shared_ptr<util::Runtime> runtime, auth::Credentials credentials, config::FlatFilesConfig settings,
    Result<std::shared_ptr<const kesta::PinnedVerifier>> verifier, flatfiles::SecType sec_type,
    flatfiles::ReqType req_type, std::string date) {
    if (!verifier) co_return fail(std::move(verifier.error()));
    co_return co_await flatfiles::flatfile_request_decoded_with_config(*runtime, std::move(credentials), sec_type,
                                                                        req_type, std::move(date),
                                                                        std::move(settings), std::move(*verifier));
}

}  // namespace

util::Task<std::string> Client::flatfile_to_path(std::shared_ptr<util::Runtime> runtime, flatfiles::SecType sec_type,
                                                 flatfiles::ReqType req_type, std::string date, std::string path,
                                                 flatfiles::FlatFileFormat format) const {
    return to_path(std::move(runtime), credentials_, config_.flatfiles,
                   kesta::streaming_verifier(config_.streaming.pin_sha256, config_.streaming.allowed_hosts), sec_type,
                   req_type, std::move(date), std::move(path), format);
}

util::Task<std::vector<flatfiles::FlatFileRow>> Client::flatfile_request_decoded(
    std::shared_ptr<util::Runtime> runtime, flatfiles::SecType sec_type, flatfiles::ReqType req_type,
    std::string date) const {
    return to_memory(std::move(runtime), credentials_, config_.flatfiles,
                     kesta::streaming_verifier(config_.streaming.pin_sha256, config_.streaming.allowed_hosts),
                     sec_type, req_type, std::move(date));
}

}  // namespace corvexa::client
