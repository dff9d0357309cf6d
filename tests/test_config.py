"""The Python Config: presets, environments, properties and validation at connect."""
import importlib
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import _corvexa_testing as hooks
from corvexa import Config, ConfigError, InvalidParameterError
from peers.process import child_env

TABLES = pathlib.Path(__file__).resolve().parent.parent / "tools" / "tables"
sys.path.append(str(TABLES.parent / "gen"))
gen_surface = importlib.import_module("gen_surface")

VELQUOR_VARS = [
    "VELQUOR_MARKET_DATA_HOST", "VELQUOR_MARKET_DATA_PORT", "VELQUOR_AUVREL_URL", "VELQUOR_CLIENT_TYPE",
    "VELQUOR_STREAMING_HOST", "VELQUOR_STREAMING_PORT", "VELQUOR_MARKET_DATA_TYPE", "VELQUOR_STREAMING_TYPE",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for var in VELQUOR_VARS:
        monkeypatch.delenv(var, raising=False)


def test_config_has_no_constructor_and_cannot_be_subclassed():
    with pytest.raises(TypeError):
        Config()
    with pytest.raises(TypeError):
        type("Sub", (Config,), {})
    with pytest.raises(AttributeError):
        Config.production().extra = 1


@pytest.mark.parametrize(
    "factory, md_env, st_env, hosts",
    [(Config.production, "PROD", "PROD", 4), (Config.dev, "PROD", "DEV", 1), (Config.stage, "STAGE", "PROD", 4)],
)
def test_presets_select_environments(factory, md_env, st_env, hosts):
    c = factory()
    assert (c.market_data_environment, c.streaming_environment) == (md_env, st_env)
    assert repr(c) == f"Config(market_data={c.market_data_host}:443, streaming_hosts={hosts})"


def test_stage_uses_another_host_than_production():
    assert Config.stage().market_data_host != Config.production().market_data_host


def test_explicit_host_from_environment_survives_preset_switch(monkeypatch):
    monkeypatch.setenv("VELQUOR_MARKET_DATA_HOST", "127.0.0.1")
    assert Config.stage().market_data_host == "127.0.0.1"
    assert Config.stage().market_data_environment == "STAGE"


def test_unknown_environment_variable_is_a_parameter_error(monkeypatch):
    monkeypatch.setenv("VELQUOR_MARKET_DATA_TYPE", "moon")
    with pytest.raises(InvalidParameterError, match="VELQUOR_MARKET_DATA_TYPE"):
        Config.production()


def test_from_dotenv_reads_the_file_not_the_process_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("VELQUOR_STREAMING_TYPE", "DEV")
    f = tmp_path / ".env"
    f.write_text("VELQUOR_API_KEY=k\nVELQUOR_MARKET_DATA_TYPE=stage\n")
    c = Config.from_dotenv(str(f))
    assert (c.market_data_environment, c.streaming_environment) == ("STAGE", "PROD")


def test_from_dotenv_failures(tmp_path):
    with pytest.raises(ConfigError, match="failed to read .env file") as e:
        Config.from_dotenv(str(tmp_path / "missing.env"))
    assert not isinstance(e.value, ValueError)
    with pytest.raises(TypeError):
        Config.from_dotenv(tmp_path / "missing.env")


# The defaults of the table the Config properties and their docstrings are generated from.
ROWS = [p for p in gen_surface.load_properties() if p.default is not None]
DEFAULTS = {p.name: gen_surface.default_value(p.default) for p in ROWS}
# A default as a docstring states it: "default 443", "Default 250.", "None (the default)".
STATED = re.compile(r'[Dd]efault (-?\d+|True|False|None|"[^"]*")|(-?\d+|True|False|None|"[^"]*") \(the default\)')


def test_production_defaults():
    c = Config.production()
    assert len(DEFAULTS) >= 40
    assert {k: getattr(c, k) for k in DEFAULTS} == DEFAULTS
    assert c.auvrel_url.startswith("https://") and c.auvrel_url.endswith("/identity/terminal/auth_user")
    assert c.client_type.endswith("-corvexa")


def test_every_default_a_docstring_states_is_the_one_a_config_reads():
    # Generated ones from the table's default, the hand-bound ones (reconnect_policy) as written.
    c = Config.production()
    stated = {}
    for name, attr in vars(Config).items():
        if isinstance(attr, property) and not name.startswith("_"):
            found = [a or b for a, b in STATED.findall(attr.__doc__ or "")]
            if found:
                stated[name] = found
    assert len(stated) >= 40
    assert set(stated) <= set(DEFAULTS), sorted(set(stated) - set(DEFAULTS))
    as_stated = {p.name: [gen_surface.default_text(p.default)] for p in ROWS}
    wrong = {name: (texts, getattr(c, name)) for name, texts in stated.items()
             if texts != as_stated[name] or DEFAULTS[name] != getattr(c, name)}
    assert not wrong, wrong


@pytest.mark.parametrize("old, new, message", [
    ("server; default {default}.", "server; default 443.", "market_data_port: its doc states a default by hand"),
    ("default = 443\n", "", "market_data_port: its doc says {default} but the row has no default"),
    ("server; default {default}.", "server.", "market_data_port: the row has a default its doc does not state"),
])
def test_a_default_the_table_does_not_put_in_stops_the_generator(tmp_path, old, new, message):
    text = (TABLES / "config_properties.toml").read_text()
    assert text.count(old) == 1
    (tmp_path / "t.toml").write_text(text.replace(old, new))
    with pytest.raises(gen_surface.SurfaceTableError, match=re.escape(message)):
        gen_surface.load_properties(tmp_path / "t.toml")


@pytest.mark.parametrize(
    "prop, written, read",
    [
        ("retry_initial_delay_ms", 1500, 1500),
        ("flatfiles_max_backoff_secs", 30, 30),
        ("wait_mode", "PARK", "park"),
        ("bulk_fetch", "Off", "off"),
        ("reconnect_jitter", "NONE", "none"),
        ("retry_jitter", False, False),
        ("max_concurrent_requests", 32, 32),
        ("max_concurrent_requests", None, None),
        ("worker_threads", 0, 0),
        ("market_data_port", 0, 0),
        ("streaming_ring_size", 100, 100),
        ("reconnect_policy", "MANUAL", "manual"),
        ("market_data_port", True, 1),
        ("warn_on_buffered_threshold_bytes", 2**64 - 1, 2**64 - 1),
        ("_streaming_pin_sha256", "ab" * 32, "ab" * 32),
        ("_streaming_allowed_hosts", ["localhost"], ["localhost"]),
        ("_flatfile_hosts", ("127.0.0.1:12000", "[::1]:1"), ["127.0.0.1:12000", "[::1]:1"]),
        ("_market_data_extra_ca_pem", "-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"),
    ],
)
def test_property_round_trip(prop, written, read):
    c = Config.production()
    setattr(c, prop, written)
    assert getattr(c, prop) == read


@pytest.mark.parametrize(
    "prop, value, exc, text",
    [
        ("market_data_port", 70000, OverflowError, "argument 'port'"),
        ("reconnect_wait_ms", -1, OverflowError, "argument 'ms'"),
        ("reconnect_wait_ms", "5", TypeError, "argument 'ms'"),
        ("retry_max_attempts", 2**32, OverflowError, "argument 'n'"),
        ("retry_max_attempts", 2.0, TypeError, "argument 'n'"),
        ("reconnect_max_attempts", "x", TypeError, "argument 'max_attempts'"),
        ("retry_jitter", 1, TypeError, "argument 'jitter'"),
        ("client_type", b"x", TypeError, "argument 'client_type'"),
        ("wait_mode", " park", InvalidParameterError,
         'unknown wait_mode: " park" (expected "spin", "busyspin", "park" or "backoff")'),
        ("bulk_fetch", "on", InvalidParameterError, 'unknown bulk_fetch: "on" (expected "auto" or "off")'),
        ("reconnect_jitter", "Half", InvalidParameterError,
         'unknown reconnect_jitter: "Half" (expected "full" or "none")'),
        ("reconnect_policy", "Custom", InvalidParameterError,
         'unknown reconnect_policy: "custom" (expected "auto" or "manual")'),
        ("reconnect_policy", " auto", InvalidParameterError, 'unknown reconnect_policy: " auto"'),
        ("reconnect_callback", 42, InvalidParameterError, "reconnect_callback must be callable"),
        ("_flatfile_hosts", ["nohost"], InvalidParameterError, 'hosts: expected "host:port", got "nohost"'),
    ],
)
def test_refused_writes_leave_the_setting_unchanged(prop, value, exc, text):
    c = Config.production()
    before = {k: getattr(c, k) for k in DEFAULTS}
    with pytest.raises(exc) as e:
        setattr(c, prop, value)
    assert str(e.value).startswith(text)
    assert {k: getattr(c, k) for k in DEFAULTS} == before


def test_read_only_write_only_and_undeletable_properties():
    c = Config.production()
    with pytest.raises(AttributeError):
        c.streaming_environment = "DEV"
    with pytest.raises(AttributeError):
        c.market_data_environment = "STAGE"
    with pytest.raises(AttributeError):
        c.reconnect_callback
    with pytest.raises(AttributeError):
        del c.client_type
    assert c.client_type.endswith("-corvexa")


def test_market_data_host_override_shows_in_repr():
    c = Config.production()
    c.market_data_host = "127.0.0.1"
    assert c.market_data_host == "127.0.0.1"
    assert repr(c) == "Config(market_data=127.0.0.1:443, streaming_hosts=4)"


def test_reconnect_limits_live_only_under_the_automatic_policy():
    c = Config.production()
    c.reconnect_policy = "manual"
    c.reconnect_max_attempts = 5
    assert c.reconnect_max_attempts == 30
    c.reconnect_policy = "auto"
    c.reconnect_max_attempts = 5
    c.reconnect_stable_window_secs = 9
    assert (c.reconnect_max_attempts, c.reconnect_stable_window_secs) == (5, 9)
    c.reconnect_policy = "auto"
    assert (c.reconnect_max_attempts, c.reconnect_stable_window_secs) == (30, 60)


def test_reconnect_callback_sets_and_clears_the_custom_policy():
    c = Config.production()
    c.reconnect_callback = lambda reason, attempt: 1500
    assert c.reconnect_policy == "custom"
    c.reconnect_max_attempts = 5
    assert c.reconnect_max_attempts == 30
    c.reconnect_policy = "manual"
    c.reconnect_callback = None
    assert c.reconnect_policy == "auto"


def test_a_reconnect_callback_let_go_of_may_read_its_config():
    # Its release runs after the Config's lock: a __del__ that reads the Config does not
    # wait on that lock forever. In a child, so that such a wait fails the test in time.
    code = textwrap.dedent("""
        from corvexa import Config

        config, seen = Config.production(), []

        class Policy:
            def __call__(self, reason, attempt):
                return None

            def __del__(self):
                seen.append(config.reconnect_policy)

        config.reconnect_callback = Policy()
        config.reconnect_callback = None
        print(seen)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert (out.returncode, out.stdout, out.stderr) == (0, "['auto']\n", "")


def test_callback_that_holds_its_config_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    def make():
        holder = Holder()
        holder.config = Config.production()
        holder.config.reconnect_callback = lambda reason, attempt: holder and None
        return weakref.ref(holder)

    ref = make()
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "prop, value, text",
    [
        ("streaming_ring_size", 100,
         "streaming.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"),
        ("streaming_timeout_ms", 50, "streaming.timeout_ms: value 50 outside range [100, 60000]"),
        ("market_data_port", 0, "port must be non-zero"),
        ("retry_max_delay_ms", 100, "retry.max_delay: max_delay (100ms) must be >= initial_delay (250ms)"),
    ],
)
def test_validation_at_connect_reports_the_key(prop, value, text):
    c = Config.production()
    setattr(c, prop, value)
    with pytest.raises(InvalidParameterError) as e:
        hooks._debug_validate_config(c)
    assert text in str(e.value)


def test_validation_normalises_the_snapshot_only():
    c = Config.production()
    c.max_concurrent_requests = 0
    assert hooks._debug_validate_config(c).max_concurrent_requests == 1
    assert c.max_concurrent_requests == 0


def test_snapshot_is_taken_at_resolution():
    c = Config.production()
    snap = hooks._debug_resolve_config(c, market_data_type="no such environment")
    c.retry_max_attempts = 3
    assert snap.retry_max_attempts == 20
    assert snap.market_data_environment == "PROD"


@pytest.mark.parametrize(
    "md, st, expect",
    [(" stage ", None, ("STAGE", "PROD")), (None, "dev", ("PROD", "DEV")), ("Prod", "STAGE", ("PROD", "STAGE"))],
)
def test_environment_arguments_without_config(md, st, expect):
    c = hooks._debug_resolve_config(None, md, st)
    assert (c.market_data_environment, c.streaming_environment) == expect


@pytest.mark.parametrize(
    "md, st, text",
    [
        ("", None, 'market_data_type must be "PROD" or "STAGE" (case-insensitive); got ""'),
        ("moon", "mars", 'market_data_type must be "PROD" or "STAGE" (case-insensitive); got "moon"'),
        (None, 'x"y', 'streaming_type must be "PROD", "STAGE" or "DEV" (case-insensitive); got "x\\"y"'),
    ],
)
def test_bad_environment_arguments_raise_config_error(md, st, text):
    with pytest.raises(ConfigError) as e:
        hooks._debug_resolve_config(None, md, st)
    assert str(e.value) == text
