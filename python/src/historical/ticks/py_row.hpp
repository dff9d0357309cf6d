#pragma once
// The row classes: one immutable Python class per record type, all from this template
// over TickTraits<T> (columns, value rules) and TickPy<T> (names and texts).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvexa/gen/tick_py.hpp"
#include "corvexa/gen/ticks.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/util/text.hpp"
#include "historical/ticks/args.hpp"
#include "support/held_class.hpp"
#include "support/py_api.hpp"

namespace corvexa::python {

// A row object's values (RowValues<T>, generated from the tick table): the record's
// fields without its alignment, plus what the record cannot say as given: which contract
// fields a row has (the constructor sets each on its own), a right text that is no one
// character's, a calendar day's status as its word. A row holds nothing else, so that a
// list of a million of them costs their values.
template <class T>
using PyRow = RowValues<T>;

namespace row_detail {

// The bits of RowValues<T>::present: kMade once the row has its values (from a record or
// its constructor), the others for the contract fields it has.
inline constexpr std::uint8_t kMade = 0x80;
inline constexpr std::uint8_t kHasExpiration = 1;
inline constexpr std::uint8_t kHasStrike = 2;
inline constexpr std::uint8_t kHasRight = 4;

template <class F>
F& field(void* rec, std::size_t offset) {
    return *reinterpret_cast<F*>(static_cast<char*>(rec) + offset);
}
template <class F>
const F& field(const void* rec, std::size_t offset) {
    return *reinterpret_cast<const F*>(static_cast<const char*>(rec) + offset);
}

// The C++ type of a field of column kind K (a DayType's in the record).
template <kvbe::ColumnKind K>
struct KindType {
    using type = std::int32_t;
};
template <>
struct KindType<kvbe::ColumnKind::I64> {
    using type = std::int64_t;
};
template <>
struct KindType<kvbe::ColumnKind::Decimal> {
    using type = double;
};
template <>
struct KindType<kvbe::ColumnKind::OptCode> {
    using type = std::optional<std::int32_t>;
};
template <>
struct KindType<kvbe::ColumnKind::Right> {
    using type = char32_t;
};
template <>
struct KindType<kvbe::ColumnKind::Text> {
    using type = std::string;
};

// The one-character text of a right code (U+FFFD for a code that is no code point).
std::string right_code_text(char32_t code);
// The right code of a row's text: none or "" is 0, "C" / "P" that letter; else ValueError.
char32_t right_code(const std::optional<std::string>& text);
// The day-type code of a status word; else ValueError.
std::int32_t day_type_code(const std::string& word);
std::string day_type_word(std::int32_t code);

// Column I of `rec` into `row`, its presence bit set by the value rule.
template <class T, std::size_t I>
void value_from_record(PyRow<T>& row, const T& rec) {
    using kvbe::ValueRule;
    constexpr kvbe::ColumnDef def = kvbe::TickTraits<T>::columns[I];
    constexpr ValueRule rule = kvbe::TickTraits<T>::rules[I];
    constexpr std::size_t at = TickPy<T>::value_offsets[I];
    if constexpr (rule == ValueRule::DayType) {
        field<std::string>(&row, at) = day_type_word(field<std::int32_t>(&rec, def.offset));
    } else {
        using F = typename KindType<def.kind>::type;
        field<F>(&row, at) = field<F>(&rec, def.offset);
        if constexpr (rule == ValueRule::Expiration) {
            if (rec.expiration != 0) row.present |= kHasExpiration;
        } else if constexpr (rule == ValueRule::Strike) {
            if (rec.expiration != 0) row.present |= kHasStrike;
        } else if constexpr (rule == ValueRule::RightOrNull) {
            if (rec.right != 0) row.present |= kHasRight;
        }
    }
}

// The text of a row's right, or none: a RightOrNull right the row does not have.
template <class T>
std::optional<std::string> right_value(const PyRow<T>& row, kvbe::ValueRule rule, std::size_t at) {
    if constexpr (requires { row.right_text; }) {
        if (row.right_text) return *row.right_text;
        if constexpr (requires { row.present; })
            if (rule == kvbe::ValueRule::RightOrNull && !(row.present & kHasRight)) return std::nullopt;
        const char32_t code = field<char32_t>(&row, at);
        return code == 0 ? std::string() : right_code_text(code);
    } else {
        (void)row, (void)rule, (void)at;
        return std::nullopt;
    }
}

// Sets a row's right from the constructor's text: as its code where the code gives that
// very text back, else as the text itself.
template <class T>
void set_right(PyRow<T>& row, std::size_t at, nanobind::handle v) {
    if constexpr (requires { row.right_text; }) {
        std::string text = to_text(v);
        row.right_text.reset();
        char32_t code = 0;
        if (!text.empty() && PyUnicode_GetLength(v.ptr()) == 1) code = static_cast<char32_t>(PyUnicode_ReadChar(v.ptr(), 0));
        if (!text.empty() && (code == 0 || right_code_text(code) != text)) {
            code = 0;
            row.right_text = std::make_unique<std::string>(std::move(text));
        }
        field<char32_t>(&row, at) = code;
    } else {
        (void)row, (void)at, (void)v;
    }
}

// Column I of `row` into `rec`: None becomes 0 / 0.0 / no right; a `right` other than
// "", "C" or "P", or an unknown `status`, raises ValueError.
template <class T, std::size_t I>
void value_to_record(T& rec, const PyRow<T>& row) {
    using kvbe::ValueRule;
    constexpr kvbe::ColumnDef def = kvbe::TickTraits<T>::columns[I];
    constexpr ValueRule rule = kvbe::TickTraits<T>::rules[I];
    constexpr std::size_t at = TickPy<T>::value_offsets[I];
    if constexpr (rule == ValueRule::DayType) {
        field<std::int32_t>(&rec, def.offset) = day_type_code(field<std::string>(&row, at));
    } else if constexpr (rule == ValueRule::RightOrNull || rule == ValueRule::RightOrEmpty) {
        const char32_t code = field<char32_t>(&row, at);
        const bool plain = !row.right_text && (code == 0 || code == U'C' || code == U'P');
        field<char32_t>(&rec, def.offset) = plain ? code : right_code(right_value(row, rule, at));
    } else {
        using F = typename KindType<def.kind>::type;
        F value = field<F>(&row, at);
        if constexpr (rule == ValueRule::Expiration) {
            if (!(row.present & kHasExpiration)) value = 0;
        } else if constexpr (rule == ValueRule::Strike) {
            if (!(row.present & kHasStrike)) value = 0.0;
        }
        field<F>(&rec, def.offset) = std::move(value);
    }
}

}  // namespace row_detail

// The row object of a record: None where the record has no value (the value rules).
template <class T>
PyRow<T> row_from_record(const T& rec) {
    PyRow<T> row;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (row_detail::value_from_record<T, I>(row, rec), ...);
    }(std::make_index_sequence<kvbe::TickTraits<T>::columns.size()>{});
    return row;
}

// The record of a row object: None becomes 0 / 0.0 / no right; a `right` other than
// "", "C" or "P", or an unknown `status`, raises ValueError.
template <class T>
T record_from_row(const PyRow<T>& row) {
    T rec{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (row_detail::value_to_record<T, I>(rec, row), ...);
    }(std::make_index_sequence<kvbe::TickTraits<T>::columns.size()>{});
    return rec;
}

// A row object: the object's header and the row's values, nothing else. The row classes
// are heap types of their own, not nanobind classes: nanobind maps the address of every
// instance of its classes to the object, and for a list of a million kept rows that map
// cost more than making the rows.
template <class T>
using RowObject = HeapObject<PyRow<T>>;

// The memory of the freed objects of a row class, kept while a stream of its rows runs so
// that a chunk's row objects take the memory the chunk before them freed: made anew, each
// chunk's rows would fault in fresh allocator arenas, and freeing them would hand the
// arenas back. At most kKeptBytes are kept; when the last stream ends they are freed. A
// stream holds it with RowReuseScope (blocking) or StreamRowReuse (awaitable). Everything
// here runs under the interpreter lock.
template <class T>
class RowReuse {
public:
    static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
    static constexpr std::size_t kMaxKept = kKeptBytes / sizeof(RowObject<T>);

    // A kept object's memory (sizeof(RowObject<T>) bytes from PyObject_Malloc), else null.
    static void* take() noexcept {
        Node* n = head_;
        if (!n) return nullptr;
        head_ = n->next;
        --kept_;
        return n;
    }
    // Keeps the memory of a freed object of the row class itself while a stream runs;
    // false when none does or the bound is reached, and the caller frees it.
    static bool keep(void* memory) noexcept {
        if (streams_ == 0 || kept_ >= kMaxKept) return false;
        head_ = ::new (memory) Node{head_};
        ++kept_;
        return true;
    }
    static void begin() noexcept { ++streams_; }
    static void end() noexcept {
        if (--streams_ != 0) return;
        while (void* memory = take()) PyObject_Free(memory);
    }

private:
    struct Node {
        Node* next;
    };
    static_assert(sizeof(Node) <= sizeof(RowObject<T>));
    static inline Node* head_ = nullptr;
    static inline std::size_t kept_ = 0;
    static inline std::size_t streams_ = 0;
};

// A blocking stream's hold on the reuse, for the call's length on its calling thread.
template <class T>
struct RowReuseScope {
    RowReuseScope() noexcept { RowReuse<T>::begin(); }
    ~RowReuseScope() { RowReuse<T>::end(); }
    RowReuseScope(const RowReuseScope&) = delete;
    RowReuseScope& operator=(const RowReuseScope&) = delete;
};

namespace row_detail {

// The memory of a new object of the row class itself: a kept one, else PyObject_Malloc's
// (null when it has none).
template <class T>
void* row_memory() noexcept {
    void* memory = RowReuse<T>::take();
    return memory ? memory : PyObject_Malloc(sizeof(RowObject<T>));
}

// The row class of T as this module holds it: from where the class is made; a module
// that links against this one finds it in `corvexa` by name at its first use instead.
template <class T>
HeldClass& row_class_hold() noexcept {
    static HeldClass hold;
    return hold;
}

// `corvexa.<name>`, refused unless it is a class whose objects are `basicsize` bytes.
inline PyTypeObject* find_row_class(std::string_view name, std::size_t basicsize) {
    namespace nb = nanobind;
    nb::object cls = nb::module_::import_("corvexa").attr(std::string(name).c_str());
    if (!PyType_Check(cls.ptr()) || nb::cast<std::size_t>(cls.attr("__basicsize__")) != basicsize)
        raise(PyExc_RuntimeError, fmt::format("corvexa.{} is not the row class", name));
    return reinterpret_cast<PyTypeObject*>(cls.ptr());  // the module keeps it until the caller holds it
}

}  // namespace row_detail

// The row class of T (borrowed: held until the interpreter's end, whatever becomes of the
// module's attribute); RuntimeError once it has gone there.
template <class T>
PyTypeObject* row_class() {
    HeldClass& hold = row_detail::row_class_hold<T>();
    if (!hold.held()) hold.hold(nanobind::handle(reinterpret_cast<PyObject*>(
        row_detail::find_row_class(kvbe::TickTraits<T>::name, sizeof(RowObject<T>)))));
    return hold.require(kvbe::TickTraits<T>::name);
}

// The values of a row object, or TypeError for an object that is none or not yet made.
template <class T>
PyRow<T>& values_of(nanobind::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), row_class<T>()))
        raise(PyExc_TypeError, fmt::format("expected a {} object, got '{}'", kvbe::TickTraits<T>::name,
                                           type_name_of(self)));
    PyRow<T>& values = reinterpret_cast<RowObject<T>*>(self.ptr())->value;
    if (!(values.present & row_detail::kMade))
        raise(PyExc_TypeError, fmt::format("this {} object was never initialized", kvbe::TickTraits<T>::name));
    return values;
}

// A new row object of `row_class` (row_class<T>(), which the caller looks up once for all
// its rows) holding the values of `rec`.
template <class T>
nanobind::object make_row(PyTypeObject* cls, const T& rec) {
    return make_object<PyRow<T>>(cls, row_detail::row_memory<T>(), [&rec] {
        PyRow<T> row = row_from_record(rec);
        row.present |= row_detail::kMade;
        return row;
    });
}

// The Python value of column `i`.
template <class T>
nanobind::object column_value(const PyRow<T>& row, std::size_t i) {
    namespace nb = nanobind;
    using kvbe::ColumnKind;
    using kvbe::ValueRule;
    const ColumnKind kind = kvbe::TickTraits<T>::columns[i].kind;
    const ValueRule rule = kvbe::TickTraits<T>::rules[i];
    const std::size_t at = TickPy<T>::value_offsets[i];
    const void* values = &row;
    auto opt = [](const auto& v) -> nb::object { return v ? nb::cast(*v) : nb::none(); };
    auto has = [&](std::uint8_t bit) {
        if constexpr (requires { row.present; }) return (row.present & bit) != 0;
        else return (void)bit, false;
    };
    switch (rule) {
        case ValueRule::OptCode: return opt(row_detail::field<std::optional<std::int32_t>>(values, at));
        case ValueRule::Expiration:
            return has(row_detail::kHasExpiration) ? nb::cast(row_detail::field<std::int32_t>(values, at)) : nb::none();
        case ValueRule::Strike:
            return has(row_detail::kHasStrike) ? nb::cast(row_detail::field<double>(values, at)) : nb::none();
        case ValueRule::RightOrNull:
        case ValueRule::RightOrEmpty: return opt(row_detail::right_value(row, rule, at));
        case ValueRule::DayType: return nb::cast(row_detail::field<std::string>(values, at));
        case ValueRule::Plain: break;
    }
    switch (kind) {
        case ColumnKind::I64: return nb::cast(row_detail::field<std::int64_t>(values, at));
        case ColumnKind::Decimal: return nb::cast(row_detail::field<double>(values, at));
        case ColumnKind::Text: return nb::cast(row_detail::field<std::string>(values, at));
        default: return nb::cast(row_detail::field<std::int32_t>(values, at));
    }
}

// Stores a constructor argument for column `i`, converted by its kind.
template <class T>
void set_column(PyRow<T>& row, std::size_t i, nanobind::handle v) {
    using kvbe::ColumnKind;
    using kvbe::ValueRule;
    const ColumnKind kind = kvbe::TickTraits<T>::columns[i].kind;
    const std::size_t at = TickPy<T>::value_offsets[i];
    void* values = &row;
    auto mark = [&](std::uint8_t bit, bool on) {
        if constexpr (requires { row.present; }) row.present = on ? (row.present | bit) : (row.present & ~bit);
        else (void)bit, (void)on;
    };
    switch (kvbe::TickTraits<T>::rules[i]) {
        case ValueRule::OptCode:
            row_detail::field<std::optional<std::int32_t>>(values, at) =
                v.is_none() ? std::nullopt : std::optional(to_i32(v));
            return;
        case ValueRule::Expiration:
            row_detail::field<std::int32_t>(values, at) = v.is_none() ? 0 : to_i32(v);
            mark(row_detail::kHasExpiration, !v.is_none());
            return;
        case ValueRule::Strike:
            row_detail::field<double>(values, at) = v.is_none() ? 0.0 : to_f64(v);
            mark(row_detail::kHasStrike, !v.is_none());
            return;
        case ValueRule::RightOrNull:
            if (v.is_none()) {
                row_detail::set_right(row, at, nanobind::str(""));
                mark(row_detail::kHasRight, false);
                return;
            }
            row_detail::set_right(row, at, v);
            mark(row_detail::kHasRight, true);
            return;
        case ValueRule::RightOrEmpty: row_detail::set_right(row, at, v); return;
        case ValueRule::DayType: row_detail::field<std::string>(values, at) = to_text(v); return;
        case ValueRule::Plain: break;
    }
    switch (kind) {
        case ColumnKind::I64: row_detail::field<std::int64_t>(values, at) = to_i64(v); return;
        case ColumnKind::Decimal: row_detail::field<double>(values, at) = to_f64(v); return;
        case ColumnKind::Text: row_detail::field<std::string>(values, at) = to_text(v); return;
        default: row_detail::field<std::int32_t>(values, at) = to_i32(v); return;
    }
}

// The repr form of a column value: decimal, None, the shortest positional float, or
// the quoted text.
std::string repr_value(nanobind::handle v);

template <class T>
std::string row_repr(const PyRow<T>& row) {
    std::string out(kvbe::TickTraits<T>::name);
    out += '(';
    for (std::size_t i = 0; i < TickPy<T>::repr_fields; ++i) {
        if (i) out += ", ";
        out += TickPy<T>::attrs[i];
        out += '=';
        out += repr_value(column_value(row, i));
    }
    out += ')';
    return out;
}

template <class T>
PyRow<T> construct_row(const nanobind::args& args, const nanobind::kwargs& kwargs) {
    using Py = TickPy<T>;
    std::string_view required;
    for (std::size_t i = 0; i < Py::attrs.size(); ++i)
        if (kvbe::TickTraits<T>::rules[i] == kvbe::ValueRule::DayType) required = Py::attrs[i];
    const std::string call = std::string(kvbe::TickTraits<T>::name) + ".__new__()";
    const auto given = keyword_arguments(call, Py::attrs, required, args, kwargs);
    PyRow<T> row;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (!given[i].is_valid()) continue;
        try {
            set_column(row, i, given[i]);
        } catch (nanobind::python_error& e) {
            rethrow_with_note(e, Py::attrs[i]);
        }
    }
    // A text `right` that was left out reads as the empty text where None is not allowed,
    // and as None where it is: what a row's right is without a text or a presence bit.
    return row;
}

template <class T>
std::optional<std::int64_t> timestamp_of(const PyRow<T>& row, std::size_t ms_offset) {
    if constexpr (requires { row.date; })
        return kvbe::time::date_ms_to_epoch_ms(row.date, row_detail::field<std::int32_t>(&row, ms_offset));
    return std::nullopt;
}

namespace row_detail {

// The slots of a row class: a new object holds the values of a row not yet made (its
// constructor makes it), and its end destroys them.
// An object of the row class itself is made in row_memory, as make_row's are, so that its
// end may keep it for reuse; a subclass's comes from its own allocation.
template <class T>
PyObject* row_new(PyTypeObject* cls, PyObject*, PyObject*) {
    PyObject* self = nullptr;
    if (cls == row_class_hold<T>().get()) {
        void* memory = row_memory<T>();
        if (!memory) return PyErr_NoMemory();
        std::memset(memory, 0, sizeof(RowObject<T>));
        self = PyObject_Init(static_cast<PyObject*>(memory), cls);
    } else {
        self = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc))(cls, 0);
    }
    if (self) new (&reinterpret_cast<RowObject<T>*>(self)->value) PyRow<T>();
    return self;
}

template <class T>
void row_dealloc(PyObject* self) {
    free_object<PyRow<T>>(self, [](PyObject* obj) noexcept {
        return Py_TYPE(obj) == row_class_hold<T>().get() && RowReuse<T>::keep(obj);
    });
}

}  // namespace row_detail

template <class T>
void bind_row_class(nanobind::module_& m) {
    namespace nb = nanobind;
    using Py = TickPy<T>;
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&row_detail::row_new<T>)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&row_detail::row_dealloc<T>)},
                                  {Py_tp_doc, const_cast<char*>(Py::class_doc.data())},
                                  {0, nullptr}};
    static const std::string qualified_name = fmt::format("corvexa.{}", kvbe::TickTraits<T>::name);
    static PyType_Spec spec{qualified_name.c_str(), static_cast<int>(sizeof(RowObject<T>)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    nb::object cls = class_from_spec(spec, kvbe::TickTraits<T>::name.data());
    row_detail::row_class_hold<T>().hold(cls);
    m.attr(kvbe::TickTraits<T>::name.data()) = cls;

    nb::cpp_function_def(
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            if (!PyObject_TypeCheck(self.ptr(), row_class<T>()))
                raise(PyExc_TypeError, fmt::format("expected a {} object, got '{}'", kvbe::TickTraits<T>::name,
                                                   type_name_of(self)));
            PyRow<T>& values = reinterpret_cast<RowObject<T>*>(self.ptr())->value;
            if (values.present & row_detail::kMade)
                raise(PyExc_TypeError, fmt::format("{} is already initialized", kvbe::TickTraits<T>::name));
            values = construct_row<T>(args, kwargs);
            values.present |= row_detail::kMade;
        },
        nb::scope(cls), nb::name("__init__"), nb::is_method(), nb::sig(Py::init_sig.data()));
    // The getters' stub types come from the tick table, as the attribute names do.
    const auto property = [&cls](const char* name, const nb::object& getter) {
        install_read_only_property(cls, name, getter);
    };
    const auto getter_sig = [](std::string_view name, std::string_view type) {
        return fmt::format("def {}(self) -> {}", name, type);
    };
    for (std::size_t i = 0; i < Py::attrs.size(); ++i)
        property(Py::attrs[i].data(),
                 nb::cpp_function([i](nb::handle self) { return column_value(values_of<T>(self), i); },
                                  nb::is_method(), nb::is_getter(),
                                  nb::sig(getter_sig(Py::attrs[i], Py::attr_types[i]).c_str()),
                                  Py::attr_docs[i].data()));
    for (const auto& ts : Py::timestamps) {
        const std::size_t off = ts.ms_offset;
        property(ts.name.data(), nb::cpp_function(
                                     [off](nb::handle self) -> nb::object {
                                         const auto v = timestamp_of(values_of<T>(self), off);
                                         return v ? nb::cast(*v) : nb::none();
                                     },
                                     nb::is_method(), nb::is_getter(),
                                     nb::sig(getter_sig(ts.name, "int | None").c_str()), ts.doc.data()));
    }
    if constexpr (Py::is_cancelled) {
        property("is_cancelled", nb::cpp_function(
                                     [](nb::handle self) {
                                         const auto& c = values_of<T>(self).condition;
                                         return c.has_value() && static_cast<std::uint32_t>(*c) - 40u < 5u;
                                     },
                                     nb::is_method(), nb::is_getter(),
                                     "True when the trade's condition code is one of the cancel codes 40 to 44 (the "
                                     "trade was cancelled)."));
    }
    nb::cpp_function_def([](nb::handle self) { return row_repr<T>(values_of<T>(self)); }, nb::scope(cls),
                         nb::name("__repr__"), nb::is_method());
}

}  // namespace corvexa::python
