"""Python Credentials: constructors, failures mapped to exceptions, no secret in repr."""
import pathlib

import pytest

from corvexa import Config, ConfigError, Credentials, InvalidCredentialsError, InvalidParameterError

REDACTED = "Credentials(email=<redacted>)"


@pytest.mark.parametrize(
    "make",
    [
        lambda: Credentials(" User@Example.COM ", " s3cret-PW "),
        lambda: Credentials.from_api_key(" s3cret-KEY "),
        lambda: Credentials.from_api_key_with_email("a@b.c", "s3cret-KEY"),
        lambda: Credentials.from_api_key_with_email("   ", "s3cret-KEY"),
        lambda: Credentials("", ""),
    ],
)
def test_repr_never_shows_the_secret(make):
    c = make()
    assert repr(c) == REDACTED and str(c) == REDACTED
    assert "s3cret" not in repr(c)


def test_credentials_is_final_and_closed():
    # The class docstring starts with the constructor's text signature.
    assert Credentials.__text_signature__ == "(email, password)" and "login" in Credentials.__doc__
    with pytest.raises(TypeError):
        type("Sub", (Credentials,), {})
    with pytest.raises(AttributeError):
        Credentials("a", "b").x = 1


@pytest.mark.parametrize(
    "call",
    [
        lambda: Credentials(b"a@b.c", "pw"),
        lambda: Credentials.from_api_key(None),
        lambda: Credentials.from_file(pathlib.Path("creds.txt")),
        lambda: Credentials.from_dotenv(b".env"),
    ],
)
def test_text_parameters_accept_only_str(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", [None, "   "])
def test_from_env_refuses_a_missing_or_blank_key(monkeypatch, tmp_path, value):
    if value is None:
        monkeypatch.delenv("VELQUOR_API_KEY", raising=False)
        text = "VELQUOR_API_KEY is not set in the environment"
    else:
        monkeypatch.setenv("VELQUOR_API_KEY", value)
        text = "VELQUOR_API_KEY is set but empty"
    with pytest.raises(InvalidParameterError) as e:
        Credentials.from_env()
    assert isinstance(e.value, ValueError)
    assert str(e.value) == f"configuration error (api_key_from_env: {text}): api_key_from_env: {text}"
    creds = tmp_path / "creds.txt"
    creds.write_text("me@x.com\npw\n")
    assert repr(Credentials.from_env_or_file(str(creds))) == REDACTED


def test_from_env_takes_the_key(monkeypatch):
    monkeypatch.setenv("VELQUOR_API_KEY", " k ")
    assert repr(Credentials.from_env()) == REDACTED


@pytest.mark.parametrize(
    "content, cls, text",
    [
        ("only-one-line", InvalidCredentialsError,
         "Authentication error (InvalidCredentials): "
         "creds.txt must contain at least 2 lines (email + password), got 1"),
        ("  \npw\n", InvalidCredentialsError, "Authentication error (InvalidCredentials): email (line 1) is empty"),
        ("me@x.com\n  \n", InvalidCredentialsError,
         "Authentication error (InvalidCredentials): password (line 2) is empty"),
        (None, ConfigError, "configuration error (config file I/O: failed to read credentials file "),
    ],
)
def test_from_file_failures(tmp_path, monkeypatch, content, cls, text):
    monkeypatch.delenv("VELQUOR_API_KEY", raising=False)
    path = tmp_path / "creds.txt"
    if content is not None:
        path.write_text(content)
    for call in (Credentials.from_file, Credentials.from_env_or_file):
        with pytest.raises(cls) as e:
            call(str(path))
        assert str(e.value).startswith(text)
        assert "pw" not in str(e.value)


@pytest.mark.parametrize(
    "content, ok",
    [
        ("VELQUOR_API_KEY=abc\n", True),
        ("export VELQUOR_EMAIL='a@b.c'\nVELQUOR_PASSWORD=\"pw\"\n# comment\n", True),
        ("VELQUOR_EMAIL=a@b.c\n", False),
        ("VELQUOR_API_KEY=\nVELQUOR_PASSWORD=pw\n", False),
    ],
)
def test_from_dotenv(tmp_path, content, ok):
    path = tmp_path / ".env"
    path.write_text(content)
    if ok:
        assert repr(Credentials.from_dotenv(str(path))) == REDACTED
    else:
        with pytest.raises(InvalidCredentialsError) as e:
            Credentials.from_dotenv(str(path))
        assert str(e.value) == (
            "Authentication error (InvalidCredentials): .env file must define VELQUOR_API_KEY, "
            "or both VELQUOR_EMAIL and VELQUOR_PASSWORD"
        )


def test_from_dotenv_unreadable_file(tmp_path):
    with pytest.raises(ConfigError, match="failed to read .env file"):
        Credentials.from_dotenv(str(tmp_path / "none.env"))


@pytest.mark.parametrize(
    "read, name",
    [
        (Credentials.from_file, "creds.txt"),
        (Credentials.from_env_or_file, "creds.txt"),
        (Credentials.from_dotenv, ".env"),
        (Config.from_dotenv, ".env"),
    ],
)
def test_a_path_holding_a_nul_is_refused_not_cut_short(tmp_path, monkeypatch, read, name):
    # The text before the NUL names a readable file, which must not be the one read.
    monkeypatch.delenv("VELQUOR_API_KEY", raising=False)
    (tmp_path / name).write_text("VELQUOR_API_KEY=k\n" if name == ".env" else "me@x.com\npw\n")
    with pytest.raises(InvalidParameterError, match="holds a NUL character"):
        read(str(tmp_path / name) + "\0.bak")
