#include "corvexa/flatfiles/decoded.hpp"

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <new>
#include <stop_token>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvexa/flatfiles/scratch.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/random_id.hpp"
#include "corvexa/util/stoppable_job.hpp"

namespace corvexa::flatfiles {
namespace {

using util::run_stoppable;
using util::StoppableFn;

std::shared_ptr<StoppableFn<std::string>> file_job(auth::Credentials credentials, SecType sec_type, ReqType req_type,
                                                   std::string date, std::string path, FlatFileFormat format,
                                                   config::FlatFilesConfig settings,
                                                   std::shared_ptr<const tls::PinnedVerifier> verifier) {
    return std::make_shared<StoppableFn<std::string>>(
        [credentials = std::make_shared<auth::Credentials>(std::move(credentials)), settings = std::move(settings),
         verifier = std::move(verifier), date = std::move(date), path = std::move(path), sec_type, req_type,
         format](const util::Stop& stop) {
            return pull_and_decode_to_file(FetchContext{*credentials, settings, *verifier, stop}, sec_type, req_type,
                                           date, path, format);
        });
}

std::shared_ptr<StoppableFn<std::vector<FlatFileRow>>> memory_job(
    auth::Credentials credentials, SecType sec_type, ReqType req_type, std::string date,
    config::FlatFilesConfig settings, std::shared_ptr<const tls::PinnedVerifier> verifier) {
    return std::make_shared<StoppableFn<std::vector<FlatFileRow>>>(
        [credentials = std::make_shared<auth::Credentials>(std::move(credentials)), settings = std::move(settings),
         verifier = std::move(verifier), date = std::move(date), sec_type, req_type](const util::Stop& stop) {
            return pull_and_decode_to_memory(FetchContext{*credentials, settings, *verifier, stop}, sec_type, req_type,
                                             date);
        });
}

Error decode_panicked(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return Error::OutOfMemory{"could not allocate memory to decode the flat file"};
    return Error::config_internal(fmt::format("flatfiles: decode task panicked: {}", e.what()));
}

}  // namespace

Result<std::string> pull_and_decode_to_file(const FetchContext& ctx, SecType sec_type, ReqType req_type,
                                            std::string_view date, std::string_view path, FlatFileFormat format) {
    // Checked before any name is formed from them: a scratch guard over a name cut short
    // by a NUL would remove another file.
    if (auto r = validate_request(sec_type, req_type, date); !r) return fail(std::move(r.error()));
    if (auto r = validate_path(path); !r) return fail(std::move(r.error()));
    const std::string out = ensure_extension(format, path);
    // A path that names a directory could only fail at the rename, after the whole download.
    std::error_code ec;
    if (std::filesystem::path(out).filename().empty() || std::filesystem::is_directory(out, ec))
        return fail(Error::io(IoError::from_errno(EISDIR)));
    // "{out without extension}.{format extension}.{hex}.raw" beside the output.
    std::filesystem::path raw_path(out);
    raw_path.replace_extension(fmt::format("{}.{}.raw", extension(format), util::random_id::random_id_hex()));
    ScratchGuard raw(raw_path.string());
    auto fetched = flatfile_request_raw_with_config(ctx, sec_type, req_type, date, raw.path());
    if (!fetched) return fail(std::move(fetched.error()));
    try {
        if (auto r = decode_to_file(raw.path(), sec_type, out, format, ctx.stop); !r) return fail(std::move(r.error()));
    } catch (const std::exception& e) {
        return fail(decode_panicked(e));
    }
    return out;
}

Result<std::vector<FlatFileRow>> pull_and_decode_to_memory(const FetchContext& ctx, SecType sec_type,
                                                           ReqType req_type, std::string_view date) {
    // The date is part of the scratch name.
    if (auto r = validate_request(sec_type, req_type, date); !r) return fail(std::move(r.error()));
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    ScratchGuard raw((dir / fmt::format("corvexa-flatfiles-{}-{}-{}-{}.raw", name(sec_type), req_code(req_type), date,
                                        util::random_id::random_id_hex()))
                         .string());
    auto fetched = flatfile_request_raw_with_config(ctx, sec_type, req_type, date, raw.path());
    if (!fetched) return fail(std::move(fetched.error()));
    try {
        return decode_to_memory(raw.path(), sec_type, ctx.stop);
    } catch (const std::exception& e) {
        return fail(decode_panicked(e));
    }
}

asio::awaitable<Result<std::string>> flatfile_request_with_config(
    util::Runtime& runtime, auth::Credentials credentials, SecType sec_type, ReqType req_type, std::string date,
    std::string path, FlatFileFormat format, config::FlatFilesConfig settings,
    std::shared_ptr<const tls::PinnedVerifier> verifier) {
    auto job = file_job(std::move(credentials), sec_type, req_type, std::move(date), std::move(path), format,
                        std::move(settings), std::move(verifier));
    co_return co_await run_stoppable<std::string>(runtime, std::move(job));
}

asio::awaitable<Result<std::vector<FlatFileRow>>> flatfile_request_decoded_with_config(
    util::Runtime& runtime, auth::Credentials credentials, SecType sec_type, ReqType req_type, std::string date,
    config::FlatFilesConfig settings, std::shared_ptr<const tls::PinnedVerifier> verifier) {
    auto job = memory_job(std::move(credentials), sec_type, req_type, std::move(date), std::move(settings),
                          std::move(verifier));
    co_return co_await run_stoppable<std::vector<FlatFileRow>>(runtime, std::move(job));
}

}  // namespace corvexa::flatfiles
