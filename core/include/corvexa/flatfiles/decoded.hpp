#pragma once
// The two flat-file pipelines: fetch a day file and decode it into an output file, or
// into rows in memory. The raw download and every intermediate file are removed whatever
// the outcome.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/flatfiles.hpp"
#include "corvexa/error.hpp"
#include "corvexa/flatfiles/blob.hpp"
#include "corvexa/flatfiles/request.hpp"
#include "corvexa/flatfiles/writer.hpp"
#include "corvexa/tls/pinning.hpp"
#include "corvexa/util/runtime.hpp"

namespace corvexa::flatfiles {

// Blocking forms (run them on the blocking pool). The file pipeline returns the written
// path: `path` with the format's extension added when it has none.
Result<std::string> pull_and_decode_to_file(const FetchContext& ctx, SecType sec_type, ReqType req_type,
                                            std::string_view date, std::string_view path, FlatFileFormat format);
Result<std::vector<FlatFileRow>> pull_and_decode_to_memory(const FetchContext& ctx, SecType sec_type,
                                                           ReqType req_type, std::string_view date);

// The same on the runtime: the work runs on its blocking pool. Cancelling the awaiting
// coroutine stops the download or decode at its next check and waits for it to wind
// down (scratch files removed, nothing renamed) before the cancellation is returned. The
// shutdown of the pool (the runtime's end) stops it the same way, awaited or not.
asio::awaitable<Result<std::string>> flatfile_request_with_config(
    util::Runtime& runtime, auth::Credentials credentials, SecType sec_type, ReqType req_type, std::string date,
    std::string path, FlatFileFormat format, config::FlatFilesConfig settings,
    std::shared_ptr<const tls::PinnedVerifier> verifier);

asio::awaitable<Result<std::vector<FlatFileRow>>> flatfile_request_decoded_with_config(
    util::Runtime& runtime, auth::Credentials credentials, SecType sec_type, ReqType req_type, std::string date,
    config::FlatFilesConfig settings, std::shared_ptr<const tls::PinnedVerifier> verifier);

}  // namespace corvexa::flatfiles
