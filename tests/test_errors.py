"""Core errors raised into Python: class by variant and kind, message = the error's text."""
import pytest

import corvexa
import _corvexa_testing as hooks
from corvexa import (
    AuthenticationError, ConfigError, DeadlineExceededError, InvalidCredentialsError, InvalidParameterError,
    NetworkError, NotFoundError, RateLimitError, SchemaMismatchError, StreamError, SubscriptionError,
    UnavailableError, VelquorError,
)

EXCEPTION_NAMES = [
    "VelquorError", "AuthenticationError", "InvalidCredentialsError", "SubscriptionError", "RateLimitError",
    "InvalidParameterError", "SchemaMismatchError", "NetworkError", "UnavailableError", "DeadlineExceededError",
    "NotFoundError", "StreamError", "ConfigError", "NoDataFoundError", "TimeoutError",
]

REENTRANCY = (
    "request issued inside a streaming delivery handler while the client's request pool is fully committed by the "
    "active pull; waiting would deadlock the stream. Spawn the request onto its own task, use a second client, or "
    "set shard_concurrency below the pool size"
)

GRPC_NAMES = [
    "Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound", "AlreadyExists",
    "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
    "Internal", "Unavailable", "DataLoss", "Unauthenticated",
]
GRPC_CLASSES = {4: DeadlineExceededError, 5: NotFoundError, 7: SubscriptionError, 8: RateLimitError,
                14: UnavailableError, 16: AuthenticationError}

CASES = [
    *[(("transport", k, "refused"), NetworkError, f"transport error ({k}): refused")
      for k in ["tcp", "tls", "invalid_server_name", "h2_handshake", "h2_stream", "h2_stream_refused",
                "connection_closed", "invalid_path"]],
    *[(("grpc", code, "m"), GRPC_CLASSES.get(code, VelquorError), f"gRPC status {name}: m")
      for code, name in enumerate(GRPC_NAMES)],
    (("decompress", 9), SchemaMismatchError, "decompression failed (unknown algorithm: 9): unknown algorithm: 9"),
    (("decode", None, "bad"), SchemaMismatchError, "decode failed (codec: bad): bad"),
    (("auth", "InvalidCredentials", "no"), InvalidCredentialsError, "Authentication error (InvalidCredentials): no"),
    (("auth", "NetworkError", "no"), NetworkError, "Authentication error (NetworkError): no"),
    (("auth", "ServerError", "no"), AuthenticationError, "Authentication error (ServerError): no"),
    (("auth", "Timeout", "no"), DeadlineExceededError, "Authentication error (Timeout): no"),
    (("stream", "ConnectionRefused", "s"), NetworkError, "stream error (ConnectionRefused): s"),
    (("stream", "Timeout", "s"), DeadlineExceededError, "stream error (Timeout): s"),
    (("stream", "ProtocolError", "s"), StreamError, "stream error (ProtocolError): s"),
    (("stream", "Disconnected", "s"), NetworkError, "stream error (Disconnected): s"),
    (("stream", "TooManyRequests", "s"), RateLimitError, "stream error (TooManyRequests): s"),
    (("stream", "ReentrantDrain", "s"), StreamError, "stream error (ReentrantDrain): s"),
    (("config", "OutOfRange", "streaming.timeout_ms"), InvalidParameterError,
     "configuration error (streaming.timeout_ms: value 50 outside range [100, 60000]): "
     "streaming.timeout_ms: value 50 outside range [100, 60000]"),
    (("config", "MissingField", "api_key"), InvalidParameterError,
     "configuration error (missing required field: api_key)"),
    (("config", "InvalidValue", "bad"), InvalidParameterError, "configuration error (field: bad): field: bad"),
    (("config", "Io", "gone"), ConfigError, "configuration error (config file I/O: gone): file unreadable"),
    (("config", "TomlParse", "x"), ConfigError, "configuration error (TOML parse: x): bad TOML"),
    (("config", "Internal", "oops"), ConfigError, "configuration error (internal: oops): oops"),
    (("http", None, "503"), NetworkError, "HTTP error: 503"),
    (("io", None, "reset"), NetworkError, "IO error: reset"),
    (("tls", None, "bad cert"), NetworkError, "TLS error: bad cert"),
    (("timeout", 1500), DeadlineExceededError, "Request deadline exceeded after 1500 ms"),
    (("flatfiles_unavailable", None, "busy"), StreamError, "FLATFILES unavailable: FLAT_FILE request rejected: busy"),
    (("partial_reconnect", 3), StreamError, "partial reconnect: 3 subscription(s) failed to restore"),
    (("partial_shard_fetch", 1), StreamError, "partial shard fetch: 1 band window(s) failed; re-pull: "),
    (("handler_reentrancy",), VelquorError, REENTRANCY),
    (("internal", None, "task failed: boom"), VelquorError, "task failed: boom"),
]


@pytest.mark.parametrize("args, cls, text", CASES, ids=lambda v: v if isinstance(v, str) and len(v) < 40 else None)
def test_core_error_maps_to_class_with_its_text(args, cls, text):
    with pytest.raises(VelquorError) as e:
        hooks._debug_raise(*args)
    assert type(e.value) is cls
    assert str(e.value).startswith(text)
    assert e.value.args == (str(e.value),)


@pytest.mark.parametrize("args, cls", [
    (("grpc", 5), NotFoundError),
    (("grpc", 8), RateLimitError),
    (("stream", "Timeout"), DeadlineExceededError),
    (("flatfiles_unavailable", None), StreamError),
])
def test_a_servers_text_that_is_not_utf8_keeps_the_errors_class(args, cls):
    with pytest.raises(VelquorError) as e:
        hooks._debug_raise(*args, b"bad \xff\xfe text")
    assert type(e.value) is cls
    assert "bad \ufffd\ufffd text" in str(e.value)


def test_an_allocation_refused_is_python_memory_error_naming_it():
    with pytest.raises(MemoryError) as e:
        hooks._debug_raise("out_of_memory", 2_500_000, "QuoteTick")
    assert type(e.value) is MemoryError
    assert str(e.value) == "could not allocate 2.5 MB for 3 QuoteTick rows"


@pytest.mark.parametrize(
    "args, expected",
    [(("grpc", 8, "slow", (1, 500_000_000)), 1.5), (("grpc", 8, "slow"), None), (("stream", "TooManyRequests"), None)],
)
def test_rate_limit_carries_retry_after(args, expected):
    with pytest.raises(RateLimitError) as e:
        hooks._debug_raise(*args)
    assert e.value.retry_after == expected


def test_hierarchy_and_aliases():
    assert RateLimitError.retry_after is None
    assert InvalidParameterError.__mro__[1:] == (VelquorError, ValueError, Exception, BaseException, object)
    assert issubclass(InvalidCredentialsError, AuthenticationError)
    for name in EXCEPTION_NAMES[:13]:
        cls = getattr(corvexa, name)
        assert issubclass(cls, VelquorError) or cls is VelquorError
        assert (cls.__module__, cls.__name__) == ("corvexa", name) and cls.__doc__
    assert corvexa.NoDataFoundError is NotFoundError
    assert corvexa.TimeoutError is DeadlineExceededError
    assert corvexa.TimeoutError.__name__ == "DeadlineExceededError"
    assert not issubclass(corvexa.TimeoutError, TimeoutError)


def test_config_error_kinds_split_between_value_error_and_config_error():
    with pytest.raises(ValueError):
        hooks._debug_raise("config", "OutOfRange", "k")
    with pytest.raises(ConfigError) as e:
        hooks._debug_raise("config", "Io", "gone")
    assert not isinstance(e.value, ValueError)


def test_all_lists_exception_names_in_order():
    names = corvexa.__all__
    assert names[names.index("VelquorError"):names.index("TimeoutError") + 1] == EXCEPTION_NAMES
