#include "credentials.hpp"

#include <string>
#include <string_view>

#include "support/coerce.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

std::string_view str_view(const nb::str& s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, static_cast<std::size_t>(n)};
}

namespace {

std::string_view view(const nb::str& s) { return str_view(s); }

PyCredentials wrap(Result<auth::Credentials> r) { return PyCredentials{value_or_raise(std::move(r))}; }

}  // namespace

void register_credentials(nb::module_& m) {
    // The class docstring starts with the constructor's text signature.
    nb::class_<PyCredentials> cls(
        m, "Credentials", nb::is_final(),
        "Credentials(email, password)\n--\n\n"
        "What a client logs in with: an e-mail and password, or an API key (from_api_key, from_env). Building one "
        "checks and sends nothing; the login happens when a client is constructed. The secrets are kept in memory "
        "that is wiped when released, and no repr, log or error text shows them.");
    cls.def(
        "__init__",
        [](PyCredentials* self, const nb::str& email, const nb::str& password) {
            new (self) PyCredentials{auth::Credentials(std::string(view(email)), std::string(view(password)))};
        },
        nb::arg("email"), nb::arg("password"));
    cls.def_static(
        "from_file", [](const nb::str& path) { return wrap(auth::Credentials::from_file(view(path))); }, nb::arg("path"),
        "Load credentials from a file: line 1 the e-mail, line 2 the password.");
    cls.def_static(
        "from_api_key", [](const nb::str& key) { return PyCredentials{auth::Credentials::api_key(view(key))}; },
        nb::arg("api_key"),
        "Authenticate with an API key instead of an e-mail and password. The key is trimmed and held as secret "
        "material; the repr never shows it.");
    cls.def_static(
        "from_api_key_with_email",
        [](const nb::str& email, const nb::str& key) {
            return PyCredentials{auth::Credentials::api_key_with_email(std::string(view(key)), std::string(view(email)))};
        },
        nb::arg("email"), nb::arg("api_key"),
        "An API key paired with the account e-mail. The e-mail is trimmed and lower-cased, and an empty e-mail is "
        "dropped; the key is trimmed and held as secret material.");
    cls.def_static(
        "from_env", [] { return wrap(auth::Credentials::from_env()); },
        "Credentials taken strictly from the environment variable VELQUOR_API_KEY. An unset or white-space-only "
        "value raises InvalidParameterError (a VelquorError and ValueError subclass) instead of falling back; there "
        "is no file fallback. from_env_or_file is the variant with a file fallback.");
    cls.def_static(
        "from_env_or_file", [](const nb::str& path) { return wrap(auth::Credentials::from_env_or_file(view(path))); },
        nb::arg("path"),
        "VELQUOR_API_KEY when it is set and non-empty; otherwise the two-line credentials file at path.");
    cls.def_static(
        "from_dotenv", [](const nb::str& path) { return wrap(auth::Credentials::from_dotenv(view(path))); },
        nb::arg("path"),
        "Credentials from a .env file (one KEY=VALUE per line, optional export prefix, comments starting with #, "
        "optional quotes). VELQUOR_API_KEY selects an API key; otherwise VELQUOR_EMAIL and VELQUOR_PASSWORD give "
        "e-mail and password credentials.");
    cls.def("__repr__", [](const PyCredentials&) { return "Credentials(email=<redacted>)"; });
    export_name(m, "Credentials");
}

}  // namespace corvexa::python
