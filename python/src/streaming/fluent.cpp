#include "streaming/fluent.hpp"
#include "support/py_api.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/coerce.hpp"
#include "corvexa/util/sync_point.hpp"
#include "corvexa/util/text.hpp"
#include "support/enums.hpp"
#include "support/errors.hpp"
#include "support/held_class.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using kesta::protocol::Contract;
using kesta::protocol::ContractSubscription;
using kesta::protocol::FullSubscription;
using kesta::protocol::FullSubscriptionKind;
using kesta::protocol::SubscriptionKind;
using kvbe::SecType;

struct PyContract {
    Contract value;
};
struct PySecType {
    SecType value;
};
// A Subscription object: the object's header and the core value, nothing else. The class
// is a heap type of its own, not a nanobind class: nanobind maps the address of every
// instance of its classes to the object in one table, which it rebuilds in one step, under
// the interpreter lock, each time the count of live instances passes a power of two; with
// a few lists of 300,000 subscriptions kept, one object's creation held the lock for 50 ms.
using SubscriptionObject = HeapObject<kesta::protocol::Subscription>;
// PyObject_Malloc's memory is aligned for 16 bytes.
static_assert(alignof(SubscriptionObject) <= 16);
static_assert(std::is_nothrow_move_constructible_v<kesta::protocol::Subscription>);

std::string_view upper_name(SecType s) noexcept {
    switch (s) {
        case SecType::Stock: return "STOCK";
        case SecType::Option: return "OPTION";
        case SecType::Index: return "INDEX";
        case SecType::Rate: return "RATE";
        default: return "UNKNOWN";
    }
}

std::string_view capitalised_name(SecType s) noexcept {
    switch (s) {
        case SecType::Stock: return "Stock";
        case SecType::Option: return "Option";
        case SecType::Index: return "Index";
        case SecType::Rate: return "Rate";
        default: return "Unknown";
    }
}

std::string coerce_str(nb::handle obj, const char* name) {
    return convert_param(name, [&] { return str_text(obj); });
}

// The text of an exception for a message: its str(), with a character that has no UTF-8
// form (a lone surrogate) escaped, or "<exception str() failed>" when str() raises.
std::string exception_text(nb::handle value) {
    nb::object text = nb::steal(PyObject_Str(value.ptr()));
    nb::object bytes = text ? nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace")) : nb::object();
    if (!bytes) {
        PyErr_Clear();
        return "<exception str() failed>";
    }
    return std::string(PyBytes_AsString(bytes.ptr()), static_cast<std::size_t>(PyBytes_Size(bytes.ptr())));
}

// The strike as an int, a float or a str, tried in that order.
std::string strike_text(nb::handle obj) {
    std::string errors[3];
    const auto take_error = [] {
        nb::python_error e;  // takes the pending error
        return type_name_of(e.value()) + ": " + exception_text(e.value());
    };
    const long long i = PyLong_AsLongLong(obj.ptr());
    if (!(i == -1 && PyErr_Occurred())) return std::to_string(i);
    errors[0] = take_error();
    const double d = PyFloat_AsDouble(obj.ptr());
    if (!(d == -1.0 && PyErr_Occurred())) return text::format_f64(d);
    errors[1] = take_error();
    if (PyUnicode_Check(obj.ptr())) return str_text(obj);
    errors[2] = "TypeError: '" + type_name_of(obj) + "' object is not an instance of 'str'";
    std::string text = "failed to extract enum StrikeArg ('Int | Float | Text')";
    const char* names[3] = {"Int", "Float", "Text"};
    for (int k = 0; k < 3; ++k) text += std::string("\n- variant ") + names[k] + " (" + names[k] + "): " + errors[k];
    // The variants' texts may hold a NUL character, which the message keeps.
    PyErr(PyExc_TypeError, std::move(text)).raise();
}

// Contract.option's expiration: text alone, where an endpoint's date also takes a date
// object; a refusal gives the form (and, to a date object, the call that makes it).
std::string expiration_text(nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return str_text(obj);
    std::string text = R"(expiration: expected a str, "YYYYMMDD" or "YYYY-MM-DD" (such as "20261218"), got )";
    text += obj.is_none() ? std::string("None") : type_name_of(obj);
    if (nb::hasattr(obj, "strftime")) text += R"(; for a date, pass date.strftime("%Y%m%d"))";
    PyErr(PyExc_TypeError, std::move(text)).raise();
}

Py_hash_t contract_hash(const Contract& c) {
    std::string bytes(c.root());
    bytes.push_back(static_cast<char>(0xff));
    const auto put = [&bytes](auto v) {
        char raw[sizeof v];
        std::memcpy(raw, &v, sizeof v);  // little-endian hosts only, as everywhere in the module
        bytes.append(raw, sizeof v);
    };
    put(static_cast<std::int32_t>(c.sec_type));
    const auto presence = [&](bool present) { put(static_cast<std::uint64_t>(present ? 1 : 0)); };
    presence(c.expiration.has_value());
    if (c.expiration) put(*c.expiration);
    presence(c.is_call.has_value());
    if (c.is_call) put(static_cast<std::uint8_t>(*c.is_call ? 1 : 0));
    presence(c.strike_thousandths.has_value());
    if (c.strike_thousandths) put(*c.strike_thousandths);
    const auto h = static_cast<Py_hash_t>(static_cast<std::int64_t>(siphash13(bytes)));
    return h == -1 ? -2 : h;
}

std::string subscription_text(const kesta::protocol::Subscription& s) {
    if (const auto* c = std::get_if<ContractSubscription>(&s))
        return "Subscription(" + std::string(debug_name(c->kind)) + ", " + c->contract.display() + ")";
    const auto& f = std::get<FullSubscription>(s);
    return "Subscription(full " + std::string(debug_name(f.kind)) + ", " + std::string(capitalised_name(f.sec_type)) +
           ")";
}

std::string_view kind_text(const kesta::protocol::Subscription& s) {
    if (const auto* c = std::get_if<ContractSubscription>(&s)) {
        switch (c->kind) {
            case SubscriptionKind::Quote: return "quote";
            case SubscriptionKind::Trade: return "trade";
            case SubscriptionKind::OpenInterest: return "open_interest";
            case SubscriptionKind::MarketValue: return "market_value";
        }
    }
    return std::get<FullSubscription>(s).kind == FullSubscriptionKind::Trades ? "full_trades" : "full_open_interest";
}

// `==` against the same class, NotImplemented otherwise (None too, which nanobind refuses for an
// argument unless it is marked); `!=` negates `==` through Python.
template <class C, class Eq>
void def_equality(nb::class_<C>& cls, Eq eq) {
    cls.def("__eq__", [eq](const C& a, nb::handle b) -> nb::object {
        if (!nb::isinstance<C>(b)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(eq(a, nb::cast<const C&>(b)));
    }, nb::arg().none(), nb::sig("def __eq__(self, other: object, /) -> bool"));
    cls.def("__ne__", [](nb::handle a, nb::handle b) -> nb::object {
        nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
        if (!r.is_valid()) throw nb::python_error();
        if (r.is(nb::handle(Py_NotImplemented))) return r;
        const int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw nb::python_error();
        return nb::bool_(truth == 0);
    }, nb::arg().none(), nb::sig("def __ne__(self, other: object, /) -> bool"));
}

}  // namespace

std::optional<kesta::protocol::Subscription> full_subscription(SubscriptionKind kind, SecType sec_type) {
    if (kind == SubscriptionKind::Trade) return FullSubscription{FullSubscriptionKind::Trades, sec_type};
    if (kind == SubscriptionKind::OpenInterest) return FullSubscription{FullSubscriptionKind::OpenInterest, sec_type};
    return std::nullopt;
}

namespace {

// Code that runs after the exit hook (an atexit function registered before the import)
// still makes and takes subscriptions while the module keeps the class.
HeldClass g_subscription_class;

PyTypeObject* subscription_type() noexcept { return g_subscription_class.get(); }

const kesta::protocol::Subscription& value_of(PyObject* obj) noexcept {
    return reinterpret_cast<SubscriptionObject*>(obj)->value;
}

// The value of a getter's or a method's `self`, or TypeError for an object of another class.
const kesta::protocol::Subscription& value_of_self(nb::handle self) {
    if (Py_TYPE(self.ptr()) != subscription_type())
        PyErr(PyExc_TypeError, "expected a Subscription object, got '" + type_name_of(self) + "'").raise();
    return value_of(self.ptr());
}

void subscription_dealloc(PyObject* self) { free_object<kesta::protocol::Subscription>(self); }

}  // namespace

nb::object subscription_to_py(kesta::protocol::Subscription value) {
    PyTypeObject* type = g_subscription_class.require("Subscription");
    return make_object<kesta::protocol::Subscription>(type, PyObject_Malloc(sizeof(SubscriptionObject)),
                                                      [&value]() noexcept { return std::move(value); });
}

std::vector<kesta::protocol::Subscription> as_subscriptions(std::vector<std::pair<SubscriptionKind, Contract>> list) {
    std::vector<kesta::protocol::Subscription> out;
    out.reserve(list.size());
    for (auto& [kind, contract] : list) out.emplace_back(ContractSubscription{std::move(contract), kind});
    return out;
}

std::vector<kesta::protocol::Subscription> as_subscriptions(std::vector<std::pair<SubscriptionKind, SecType>> list) {
    std::vector<kesta::protocol::Subscription> out;
    out.reserve(list.size());
    for (const auto& [kind, sec_type] : list)
        if (auto sub = full_subscription(kind, sec_type)) out.push_back(std::move(*sub));
    return out;
}

nb::list subscriptions_to_py(std::vector<kesta::protocol::Subscription> values) {
    return list_in_slices(values, [](kesta::protocol::Subscription& value) { return subscription_to_py(std::move(value)); });
}

namespace {

constexpr const char* kHowToSubscribe =
    " (use Contract.quote() / .trade() / .open_interest() or SecType.OPTION.full_trades())";

[[noreturn]] void raise_not_subscription() {
    const std::string text = std::string("expected a Subscription value") + kHowToSubscribe;
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

// The name of every face's list argument, which a refused entry's place is given by.
constexpr const char* kListArg = "subs";

// The items of a list call, as they are when the call begins: taken with the interpreter
// lock held, so that what another thread does to the iterable once the lock is let go
// reaches none of them. An exact tuple is held whole, and an exact list is copied into one
// by the interpreter in one step; any other iterable's items are held one reference each,
// taken up to the first one that is no Subscription, as a loop over it would be. Either
// way they are checked a slice at a time (walk_entries), the first that is no
// Subscription refusing the call with its place ("subs[7]: expected a Subscription value,
// got Contract (use ...)").
class SubscriptionItems {
public:
    SubscriptionItems(nb::handle obj, PyTypeObject* type) {
        const auto check = [type](nb::handle item) {
            if (Py_TYPE(item.ptr()) != type) raise_unexpected_entry(item, "a Subscription value", kHowToSubscribe);
            return item.ptr();
        };
        whole_ = items_taken_whole(obj);
        if (whole_) {
            borrowed_.reserve(static_cast<std::size_t>(PyTuple_Size(whole_.ptr())));
            walk_entries(whole_, kListArg, OtherSequences::ByIteration,
                         [&](nb::handle item) { borrowed_.push_back(check(item)); });
            items_ = borrowed_;
            return;
        }
        walk_entries(obj, kListArg, OtherSequences::ByIteration, [&](nb::handle item) {
            owned_.refs.push_back(check(item));
            Py_INCREF(item.ptr());
        });
        items_ = owned_.refs;
    }

    // Held here; their values are immutable and may be read without the lock.
    std::span<PyObject* const> items() const { return items_; }

    // Lets go of the references a slice at a time: items only the call held (a
    // generator's) are freed here, and a long run of them leaves other threads running.
    void let_go() {
        items_ = {};
        for (std::size_t i = 0; i < owned_.refs.size(); ++i) {
            if (i % kListSlice == 0 && i > 0) let_waiting_threads_run();
            Py_DECREF(std::exchange(owned_.refs[i], nullptr));
        }
        whole_.reset();
    }

private:
    // This call's references, let go of (under the lock) however the call ends, a taking
    // cut short included.
    struct Owned {
        std::vector<PyObject*> refs;
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            for (PyObject* ref : refs) Py_XDECREF(ref);
        }
    };

    nb::object whole_;  // an exact tuple, or an exact list's copy: it holds its items
    std::vector<PyObject*> borrowed_;
    Owned owned_;
    std::span<PyObject* const> items_;
};

}  // namespace

// Subscription is final, so an object is one exactly when its type is.
kesta::protocol::Subscription coerce_subscription(nb::handle obj) {
    if (Py_TYPE(obj.ptr()) != subscription_type()) raise_not_subscription();
    return value_of(obj.ptr());
}

std::vector<kesta::protocol::Subscription> coerce_subscription_list(nb::handle obj) {
    SubscriptionItems items(obj, subscription_type());
    // Most of the work, a copy of each value (a count on its contract's root), runs
    // without the lock, so another thread's event loop runs meanwhile.
    std::vector<kesta::protocol::Subscription> out = without_gil([&] {
        util::sync_point("fluent.list_unlocked");
        // On a CPU it shares with this one, the thread the release woke (an event loop's,
        // which waited for the lock through the items' taking) runs now rather than after
        // this thread's time slice.
        std::this_thread::yield();
        std::vector<kesta::protocol::Subscription> copies;
        copies.reserve(items.items().size());
        for (PyObject* item : items.items()) copies.push_back(value_of(item));
        return copies;
    });
    items.let_go();
    return out;
}

namespace {

// Refuses to make a Subscription from Python. A constructor of its own, rather than none
// at all, is also what makes pickle and copy refuse one at once, under every protocol.
PyObject* subscription_new(PyTypeObject*, PyObject*, PyObject*) {
    const std::string text = std::string("Subscription has no constructor") + kHowToSubscribe;
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

// A read-only property of Subscription: its getter's stub signature and docstring, and
// the value it reads.
struct SubscriptionGetter {
    const char* sig;
    const char* doc;
    nb::object (*get)(const kesta::protocol::Subscription&);
};

constexpr SubscriptionGetter kSubscriptionGetters[] = {
    {"def kind(self) -> str",
     "What is subscribed: \"quote\", \"trade\", \"open_interest\" or \"market_value\" of one contract, or "
     "\"full_trades\" or \"full_open_interest\" of a security type.",
     [](const kesta::protocol::Subscription& s) -> nb::object {
         const std::string_view kind = kind_text(s);
         return nb::str(kind.data(), kind.size());
     }},
    {"def is_full(self) -> bool",
     "True for a full-stream subscription (every contract of a security type), False for one contract.",
     [](const kesta::protocol::Subscription& s) -> nb::object {
         return nb::bool_(std::holds_alternative<FullSubscription>(s));
     }},
    {"def contract(self) -> corvexa.Contract | None",
     "The contract of a per-contract subscription; None for a full-stream one.",
     [](const kesta::protocol::Subscription& s) -> nb::object {
         if (const auto* c = std::get_if<ContractSubscription>(&s)) return nb::cast(PyContract{c->contract});
         return nb::none();
     }},
    {"def sec_type(self) -> corvexa.SecType | None",
     "The security type of a full-stream subscription; None for a per-contract one.",
     [](const kesta::protocol::Subscription& s) -> nb::object {
         if (const auto* f = std::get_if<FullSubscription>(&s)) return nb::cast(PySecType{f->sec_type});
         return nb::none();
     }},
};

// The name a getter's stub signature gives ("def kind(self) -> str": "kind").
std::string getter_name(std::string_view sig) {
    sig.remove_prefix(std::string_view("def ").size());
    return std::string(sig.substr(0, sig.find('(')));
}

// Subscription: final (no subclass may change what an object holds), not made from
// Python, compared and hashed by identity, as the objects of the per-contract methods and
// of the lists have always been.
void register_subscription(nb::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&subscription_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&subscription_dealloc)},
        {Py_tp_doc, const_cast<char*>("A typed market-data subscription, returned by the per-contract methods of "
                                      "`Contract` and the full-stream methods of `SecType`; pass it to "
                                      "`client.subscribe(sub)` or `client.subscribe_many([sub, ...])`.\n\n"
                                      "It compares and hashes by identity and cannot be copied or pickled; "
                                      "active_subscriptions() hands back new objects at each call, which equal "
                                      "none of yours. Key a map of your own by (sub.kind, sub.contract, "
                                      "sub.sec_type): a Contract compares by value.")},
        {0, nullptr}};
    static PyType_Spec spec{"corvexa.Subscription", static_cast<int>(sizeof(SubscriptionObject)), 0,
                            Py_TPFLAGS_DEFAULT, slots};
    nb::object cls = class_from_spec(spec, "Subscription");
    for (const SubscriptionGetter& g : kSubscriptionGetters)
        install_read_only_property(cls, getter_name(g.sig).c_str(),
                                   nb::cpp_function([get = g.get](nb::handle self) { return get(value_of_self(self)); },
                                                    nb::is_method(), nb::is_getter(), nb::sig(g.sig), g.doc));
    for (const char* name : {"__repr__", "__str__"})
        nb::cpp_function_def([](nb::handle self) { return subscription_text(value_of_self(self)); }, nb::scope(cls),
                             nb::name(name), nb::is_method());
    g_subscription_class.hold(cls);
    export_attr(m, "Subscription", cls);
}

}  // namespace

void register_fluent(nb::module_& m) {
    nb::class_<PyContract> contract(m, "Contract", nb::is_final(),
                                    "Fluent contract identifier exposed to Python.\n\n"
                                    "    spy = Contract.stock(\"SPY\")\n"
                                    "    call = Contract.option(\"SPY\", expiration=\"20261218\", strike=550, right=\"C\")\n"
                                    "    client.subscribe(call.quote())");
    contract.def_static(
        "stock", [](nb::handle symbol) { return PyContract{Contract::stock(coerce_str(symbol, "symbol"))}; },
        nb::arg("symbol"), nb::sig("def stock(symbol: str) -> corvexa.Contract"), "Construct a stock contract.");
    contract.def_static(
        "index", [](nb::handle symbol) { return PyContract{Contract::index(coerce_str(symbol, "symbol"))}; },
        nb::arg("symbol"), nb::sig("def index(symbol: str) -> corvexa.Contract"), "Construct an index contract.");
    contract.def_static(
        "option",
        [](nb::handle symbol, nb::handle expiration, nb::handle strike, nb::handle right) {
            const std::string sym = coerce_str(symbol, "symbol");
            const std::string exp = convert_param("expiration", [&] { return expiration_text(expiration); });
            const std::string k = convert_param("strike", [&] { return strike_text(strike); });
            const std::string r = coerce_param<PyStringArg>(right, "right").text;
            auto made = Contract::option(sym, exp, k, r);
            // The message quotes the caller's right as given, a NUL character included.
            if (!made) PyErr(PyExc_ValueError, made.error().display()).raise();
            return PyContract{std::move(*made)};
        },
        nb::arg("symbol"), nb::kw_only(), nb::arg("expiration").none(), nb::arg("strike"), nb::arg("right"),
        nb::sig("def option(symbol: str, *, expiration: str, strike: typing.SupportsFloat | typing.SupportsIndex | str, "
                "right: str | corvexa.Right) -> corvexa.Contract"),
        "Construct an option contract. `expiration` is a str, \"YYYYMMDD\" or \"YYYY-MM-DD\". `strike` is the price "
        "in dollars and accepts a number or a string (550, 550.0 and \"550\" are equivalent).");
    contract.def("quote", [](const PyContract& c) { return subscription_to_py(kesta::protocol::quote(c.value)); },
                 nb::sig("def quote(self) -> corvexa.Subscription"),
                 "Per-contract Quote subscription.");
    contract.def("trade", [](const PyContract& c) { return subscription_to_py(kesta::protocol::trade(c.value)); },
                 nb::sig("def trade(self) -> corvexa.Subscription"),
                 "Per-contract Trade subscription.");
    contract.def("open_interest", [](const PyContract& c) { return subscription_to_py(kesta::protocol::open_interest(c.value)); },
                 nb::sig("def open_interest(self) -> corvexa.Subscription"),
                 "Per-contract OpenInterest subscription.");
    contract.def("market_value", [](const PyContract& c) { return subscription_to_py(kesta::protocol::market_value(c.value)); },
                 nb::sig("def market_value(self) -> corvexa.Subscription"),
                 "Per-contract market-value subscription.");
    contract.def_prop_ro("symbol", [](const PyContract& c) { return std::string(c.value.root()); }, "The root symbol.");
    contract.def_prop_ro("sec_type", [](const PyContract& c) { return std::string(upper_name(c.value.sec_type)); },
                         "The security type: \"STOCK\", \"OPTION\" or \"INDEX\".");
    contract.def_prop_ro("expiration", [](const PyContract& c) { return c.value.expiration; },
                         "An option's expiration as a YYYYMMDD integer; None for a stock or index contract.");
    contract.def_prop_ro("strike", [](const PyContract& c) -> std::optional<double> {
        if (!c.value.strike_thousandths) return std::nullopt;
        return static_cast<double>(*c.value.strike_thousandths) / 1000.0;
    }, "An option's strike price in dollars; None for a stock or index contract.");
    contract.def_prop_ro("right", [](const PyContract& c) -> std::optional<std::string> {
        if (!c.value.is_call) return std::nullopt;
        return std::string(*c.value.is_call ? "C" : "P");
    }, "An option's right, \"C\" or \"P\"; None for a stock or index contract.");
    contract.def("__str__", [](const PyContract& c) { return c.value.display(); });
    contract.def("__repr__", [](const PyContract& c) { return "Contract(" + c.value.display() + ")"; });
    def_equality(contract, [](const PyContract& a, const PyContract& b) { return a.value == b.value; });
    contract.def("__hash__", [](const PyContract& c) { return contract_hash(c.value); });
    export_name(m, "Contract");

    register_subscription(m);

    nb::class_<PySecType> sec(m, "SecType", nb::is_final(),
                              "A mirror of the core security type, with class-level constants, so that one can write "
                              "`SecType.OPTION.full_trades()`.");
    sec.def("full_trades",
            [](const PySecType& s) { return subscription_to_py(FullSubscription{FullSubscriptionKind::Trades, s.value}); },
            nb::sig("def full_trades(self) -> corvexa.Subscription"),
            "Full-stream Trade subscription for this security type; pair with "
            "`client.subscribe(sec_type.full_trades())`.");
    sec.def("full_open_interest",
            [](const PySecType& s) { return subscription_to_py(FullSubscription{FullSubscriptionKind::OpenInterest, s.value}); },
            nb::sig("def full_open_interest(self) -> corvexa.Subscription"),
            "Full-stream OpenInterest subscription for this security type.");
    sec.def("__str__", [](const PySecType& s) { return std::string(upper_name(s.value)); });
    sec.def("__repr__", [](const PySecType& s) { return "SecType." + std::string(upper_name(s.value)); });
    def_equality(sec, [](const PySecType& a, const PySecType& b) { return a.value == b.value; });
    sec.def("__hash__", [](const PySecType& s) -> Py_hash_t {
        const auto code = static_cast<Py_hash_t>(s.value);
        return code == -1 ? -2 : code;
    });
    for (SecType s : {SecType::Stock, SecType::Option, SecType::Index, SecType::Rate})
        nb::setattr(sec, std::string(upper_name(s)).c_str(), nb::cast(PySecType{s}));
    // The members refer to their class and the class to its members; cut at exit.
    at_shutdown([type = nb::borrow<nb::object>(sec)] {
        for (const char* name : {"STOCK", "OPTION", "INDEX", "RATE"})
            if (PyObject_DelAttrString(type.ptr(), name) != 0) PyErr_Clear();
    });
    export_name(m, "SecType");

    nb::dict api;
    api["contract"] = "Contract.stock(...) | Contract.option(...)";
    api["subscription"] = "contract.quote() / .trade() / .open_interest()";
    api["full_stream"] = "SecType.OPTION.full_trades() / .full_open_interest()";
    api["subscribe"] = "client.subscribe(sub) | client.subscribe_many([sub, ...])";
    export_attr(m, "__fluent_api__", api);
    nb::list classes;
    for (const char* name : {"Contract", "Subscription", "SecType"}) classes.append(name);
    export_attr(m, "__fluent_classes__", classes);
}

}  // namespace corvexa::python
