#include "support/enums.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

// SipHash-1-3 with both keys zero over `data`: a hash that is the same in every process.
std::uint64_t siphash13(std::string_view data) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    };
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

struct StringEnumMember {
    std::string_view name;
    std::string_view value;
};
struct StringEnumSpec {
    std::string_view name;
    std::span<const StringEnumMember> members;
    const char* doc;
};

#include "string_enums.inc"

// One C++ type per Python class, so each class gets a type object of its own.
template <std::size_t I>
struct StringEnumValue {
    std::string_view value;
};

// The member's text followed by one 0xFF byte, hashed; -1 is reserved by the interpreter.
Py_hash_t member_hash(std::string_view value) {
    std::string bytes(value);
    bytes.push_back(static_cast<char>(0xff));
    auto h = static_cast<Py_hash_t>(static_cast<std::int64_t>(siphash13(bytes)));
    return h == -1 ? -2 : h;
}

template <std::size_t I>
void register_one(nb::module_& m) {
    using V = StringEnumValue<I>;
    constexpr const StringEnumSpec& spec = kStringEnums[I];
    static const std::string class_name(spec.name);
    nb::class_<V> cls(m, class_name.c_str(), nb::is_final(), spec.doc);
    cls.def_prop_ro("value", [](const V& v) { return v.value; }, "The member's text, as the server's parameter takes it.");
    cls.def("__str__", [](const V& v) { return v.value; });
    cls.def("__repr__", [](const V& v) { return class_name + "." + std::string(v.value); });
    // `other` is marked to take None, which nanobind refuses for an argument by default.
    cls.def("__eq__", [](const V& a, nb::handle b) -> nb::object {
        if (!nb::isinstance<V>(b)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(a.value == nb::cast<const V&>(b).value);
    }, nb::arg().none(), nb::sig("def __eq__(self, other: object, /) -> bool"));
    cls.def("__ne__", [](const V& a, nb::handle b) -> nb::object {
        if (!nb::isinstance<V>(b)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(a.value != nb::cast<const V&>(b).value);
    }, nb::arg().none(), nb::sig("def __ne__(self, other: object, /) -> bool"));
    cls.def("__hash__", [](const V& v) { return member_hash(v.value); });
    for (const StringEnumMember& member : spec.members)
        nb::setattr(cls, std::string(member.name).c_str(), nb::cast(V{member.value}, nb::rv_policy::move));
    // The members refer to their class and the class to its members; the cycle is cut at
    // exit so the interpreter can release both.
    at_shutdown([type = nb::borrow<nb::object>(cls)] {
        for (const StringEnumMember& member : kStringEnums[I].members)
            if (PyObject_DelAttrString(type.ptr(), std::string(member.name).c_str()) != 0) PyErr_Clear();
    });
    export_name(m, class_name.c_str());
}

template <std::size_t... I>
void register_all(nb::module_& m, std::index_sequence<I...>) {
    (register_one<I>(m), ...);
}

}  // namespace

void register_string_enums(nb::module_& m) {
    register_all(m, std::make_index_sequence<std::size(kStringEnums)>{});
}

}  // namespace corvexa::python
