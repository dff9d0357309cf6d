#include "https_client.hpp"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace corvexa::auth::detail {

namespace {

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};

bool curl_ready() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK;
}

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no certificate found";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

long millis_for_curl(Duration d) {
    // curl reads 0 as "no limit".
    return static_cast<long>(std::clamp<std::uint64_t>(d.as_millis_u64(), 1, LONG_MAX));
}

TransportFailure::Cause cause_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Cause::Timeout;
        // Everything that fails before a connection to the server is established.
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return TransportFailure::Cause::Connect;
        default: return TransportFailure::Cause::Other;
    }
}

enum Direction : int { kRead = 0, kWrite = 1 };

// One socket that libcurl asked to be watched. The descriptor only observes the socket:
// libcurl owns and closes it, so it is released, never closed, here.
struct Watch {
    Watch(const asio::any_io_executor& ex, curl_socket_t s) : sd(ex), fd(s) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int wanted = 0;                        // CURL_POLL_IN / CURL_POLL_OUT bits
    std::uint64_t pending[2] = {0, 0};     // id of the scheduled check per direction, 0: none
    bool removed = false;
};

bool ready_now(curl_socket_t fd, Direction dir) {
    pollfd p{fd, static_cast<short>(dir == kRead ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

struct TlsConfig::Anchors {
    std::vector<std::unique_ptr<X509, X509Free>> certs;
};

Result<TlsConfig> auth_tls_config(std::string_view extra_ca_pem) {
    if (extra_ca_pem.find_first_not_of(" \t\r\n") == std::string_view::npos) return TlsConfig(nullptr);
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(extra_ca_pem.data(), static_cast<int>(std::min<std::size_t>(extra_ca_pem.size(), INT_MAX))),
        &BIO_free);
    auto anchors = std::make_shared<TlsConfig::Anchors>();
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        anchors->certs.emplace_back(cert);
    }
    // The reader ends every pass with "no start line"; any other error is a bad anchor.
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!bio || anchors->certs.empty() || (last != 0 && !clean_end))
        return fail(Error::auth(AuthErrorKind::NetworkError,
                                fmt::format("failed to build TLS trust verifier: {}", openssl_error_text())));
    ERR_clear_error();
    return TlsConfig(std::move(anchors));
}

bool is_transient_network_error(const TransportFailure& f) noexcept {
    return f.cause == TransportFailure::Cause::Connect || f.cause == TransportFailure::Cause::Timeout;
}

// libcurl's multi interface on the caller's executor. Every member is used on that
// executor only (a strand), which serialises libcurl's callbacks with the coroutine.
// Pending handlers hold weak references, so dropping the driver ends everything.
struct HttpsClient::Driver : std::enable_shared_from_this<HttpsClient::Driver> {
    explicit Driver(asio::any_io_executor e) : ex(std::move(e)), timer(ex), done(ex) {}

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    ~Driver() {
        closing = true;
        timer.cancel();
        done.cancel();
        for (auto& [fd, w] : watches) {
            w->removed = true;
            w->sd.release();
        }
        watches.clear();
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }

    // -- libcurl callbacks --------------------------------------------------------------

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        static_cast<Driver*>(userp)->watch(s, what);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        static_cast<Driver*>(userp)->set_timer(timeout_ms);
        return 0;
    }

    static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* userp) {
        auto* d = static_cast<Driver*>(userp);
        const std::size_t len = size * n;
        const std::string_view line(buf, len);
        if (line == "\r\n" || line == "\n") {
            // The blank line that ends a head; an informational (1xx) head is not the answer.
            if (d->response_code() >= 200) d->head_done = true;
        }
        return len;
    }

    static std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* userp) {
        auto* d = static_cast<Driver*>(userp);
        const std::size_t len = size * n;
        const long code = d->response_code();
        if (code < 200 || code > 299) return 0;  // only a 2xx body is read
        if (d->body.size() + len > d->max_body) {
            d->body_too_large = true;
            return 0;
        }
        d->body.append(std::string_view(buf, len));
        return len;
    }

    // Adds OpenSSL's default locations (which honour SSL_CERT_FILE and SSL_CERT_DIR) and
    // the extra anchors to the store libcurl filled from the system bundle.
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        SSL_CTX_set_default_verify_paths(ctx);
        if (const auto* anchors = static_cast<const TlsConfig::Anchors*>(userp)) {
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            for (const auto& cert : anchors->certs) X509_STORE_add_cert(store, cert.get());  // duplicates are fine
        }
        ERR_clear_error();
        return CURLE_OK;
    }

    // -- sockets and timer ---------------------------------------------------------------

    void watch(curl_socket_t s, int what) {
        if (closing) return;
        if (what == CURL_POLL_REMOVE) {
            if (auto it = watches.find(s); it != watches.end()) {
                it->second->removed = true;
                it->second->sd.release();
                watches.erase(it);
            }
            return;
        }
        auto& w = watches[s];
        if (!w) {
            w = std::make_shared<Watch>(ex, s);
            std::error_code ec;
            w->sd.assign(s, ec);
            if (ec) {
                // Without a watch this request could only time out; end it now instead.
                watch_failure = ec.message();
                watches.erase(s);
                finish(CURLE_RECV_ERROR);
                return;
            }
        }
        w->wanted = what;
        arm(w, kRead);
        arm(w, kWrite);
    }

    // Schedules one readiness check of `dir` unless one is pending. The reactor reports
    // readiness edges, and an edge that came before the wait was queued is not reported
    // again, so the level is read before and after queuing; when the socket is ready
    // already, libcurl is called at once and the queued wait is left to expire unused.
    void arm(const std::shared_ptr<Watch>& w, Direction dir) {
        const int bit = dir == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
        if (w->removed || (w->wanted & bit) == 0 || w->pending[dir] != 0) return;
        w->pending[dir] = ++next_id;
        if (!ready_now(w->fd, dir)) {
            w->sd.async_wait(dir == kRead ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                             [self = weak_from_this(), w, dir, id = w->pending[dir]](std::error_code ec) {
                                 if (auto d = self.lock(); d && !ec) d->ready(w, dir, id);
                             });
            if (!ready_now(w->fd, dir)) return;
            w->pending[dir] = ++next_id;
        }
        asio::post(ex, [self = weak_from_this(), w, dir, id = w->pending[dir]] {
            if (auto d = self.lock()) d->ready(w, dir, id);
        });
    }

    void ready(const std::shared_ptr<Watch>& w, Direction dir, std::uint64_t id) {
        if (w->pending[dir] != id) return;  // superseded
        w->pending[dir] = 0;
        const int bit = dir == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
        if (closing || w->removed || (w->wanted & bit) == 0) return;
        act(w->fd, dir == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        arm(w, dir);
    }

    void set_timer(long timeout_ms) {
        if (closing) return;
        const std::uint64_t generation = ++timer_generation;
        timer.cancel();
        if (timeout_ms < 0) return;
        auto fire = [self = weak_from_this(), generation] {
            if (auto d = self.lock(); d && !d->closing && d->timer_generation == generation)
                d->act(CURL_SOCKET_TIMEOUT, 0);
        };
        if (timeout_ms == 0) {
            asio::post(ex, fire);  // libcurl must not be re-entered from its own callback
            return;
        }
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        timer.async_wait([fire](std::error_code ec) {
            if (!ec) fire();
        });
    }

    void act(curl_socket_t s, int events) {
        int running = 0;
        curl_multi_socket_action(multi, s, events, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy) finish(m->data.result);
        }
    }

    void finish(CURLcode rc) {
        if (result) return;
        result = rc;
        done.cancel();
    }

    long response_code() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    void reset_request() {
        result.reset();
        head_done = false;
        body_too_large = false;
        body.clear();
        watch_failure.clear();
        errbuf[0] = '\0';
    }

    std::string failure_text(CURLcode rc) const {
        if (!watch_failure.empty()) return watch_failure;
        if (errbuf[0] != '\0') return errbuf;
        return curl_easy_strerror(rc);
    }

    asio::any_io_executor ex;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::shared_ptr<const TlsConfig::Anchors> anchors;
    std::size_t max_body = 0;
    char errbuf[CURL_ERROR_SIZE] = {};

    asio::steady_timer timer;  // libcurl's single timeout
    std::uint64_t timer_generation = 0;
    asio::steady_timer done;   // never expires; cancelled when the request ends
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::uint64_t next_id = 0;
    bool closing = false;

    // One request.
    std::optional<CURLcode> result;
    bool head_done = false;
    bool body_too_large = false;
    std::string watch_failure;
    util::SecretString body;
};

Result<HttpsClient> HttpsClient::build(asio::any_io_executor ex, const TlsConfig& tls,
                                       const auvrel::LoginLimits& limits, std::string_view terminal_key) {
    auto refuse = [](std::string_view why) {
        return fail(Error::auth(AuthErrorKind::NetworkError, fmt::format("failed to build HTTP client: {}", why)));
    };
    if (!curl_ready()) return refuse("libcurl could not be initialised");
    // A line break in a header value would smuggle further headers into the request.
    if (terminal_key.find_first_of("\r\n") != std::string_view::npos)
        return refuse("the terminal key contains a line break");

    auto d = std::make_shared<Driver>(std::move(ex));
    d->multi = curl_multi_init();
    d->easy = curl_easy_init();
    if (d->multi == nullptr || d->easy == nullptr) return refuse("out of memory");
    d->anchors = tls.extra();
    d->max_body = limits.max_response_bytes;

    const std::string key_header = fmt::format("VQ-TERMINAL-KEY: {}", terminal_key);
    // "Expect:" with no value stops libcurl from adding its own Expect header.
    for (const char* h : {key_header.c_str(), "Accept: application/json", "Content-Type: application/json", "Expect:"}) {
        curl_slist* next = curl_slist_append(d->headers, h);
        if (next == nullptr) return refuse("out of memory");
        d->headers = next;
    }

    CURLMcode mc = curl_multi_setopt(d->multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    if (mc == CURLM_OK) mc = curl_multi_setopt(d->multi, CURLMOPT_SOCKETDATA, d.get());
    if (mc == CURLM_OK) mc = curl_multi_setopt(d->multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    if (mc == CURLM_OK) mc = curl_multi_setopt(d->multi, CURLMOPT_TIMERDATA, d.get());
    if (mc != CURLM_OK) return refuse(curl_multi_strerror(mc));

    CURL* e = d->easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, d->errbuf);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, millis_for_curl(limits.total));
    set(CURLOPT_CONNECTTIMEOUT_MS, millis_for_curl(limits.connect));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // ALPN: h2, http/1.1
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HTTPHEADER, d->headers);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HEADERFUNCTION, &Driver::on_header);
    set(CURLOPT_HEADERDATA, d.get());
    set(CURLOPT_WRITEFUNCTION, &Driver::on_body);
    set(CURLOPT_WRITEDATA, d.get());
    set(CURLOPT_SSL_CTX_FUNCTION, &Driver::on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, const_cast<TlsConfig::Anchors*>(d->anchors.get()));
    if (rc != CURLE_OK) return refuse(curl_easy_strerror(rc));
    return HttpsClient(std::move(d));
}

asio::awaitable<std::expected<HttpResponse, TransportFailure>> HttpsClient::post(std::string url,
                                                                                auvrel::BodyView body) {
    const std::shared_ptr<Driver> d = driver_;
    d->reset_request();
    const std::string_view bytes = body->bytes();
    CURLcode rc = curl_easy_setopt(d->easy, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(d->easy, CURLOPT_POSTFIELDS, bytes.data());
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(d->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    if (rc != CURLE_OK) co_return std::unexpected(TransportFailure{cause_of(rc), curl_easy_strerror(rc)});

    d->done.expires_at(std::chrono::steady_clock::time_point::max());
    // Adding the handle sets a zero timeout, which starts the transfer from the event loop.
    if (const CURLMcode mc = curl_multi_add_handle(d->multi, d->easy); mc != CURLM_OK)
        co_return std::unexpected(TransportFailure{TransportFailure::Cause::Other, curl_multi_strerror(mc)});

    while (!d->result) {
        std::error_code ec;
        co_await d->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!d->result && ec == asio::error::operation_aborted) {
            // The calling coroutine was cancelled: abandon the transfer and its connection.
            curl_multi_remove_handle(d->multi, d->easy);
            co_return std::unexpected(TransportFailure{TransportFailure::Cause::Cancelled, "request cancelled"});
        }
    }
    curl_multi_remove_handle(d->multi, d->easy);

    const CURLcode outcome = *d->result;
    const long code = d->response_code();
    // A time limit that runs out while the body is still arriving is a timeout like one
    // before the head, not a malformed answer.
    if (d->head_done && outcome != CURLE_OPERATION_TIMEDOUT && code >= 200 && code <= 999) {
        HttpResponse r;
        r.status = static_cast<std::uint16_t>(code);
        if (code <= 299) {
            r.body_complete = outcome == CURLE_OK && !d->body_too_large;
            r.body = std::move(d->body);
        }
        co_return r;
    }
    co_return std::unexpected(TransportFailure{cause_of(outcome), d->failure_text(outcome)});
}

}  // namespace corvexa::auth::detail
