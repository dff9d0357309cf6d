// The out-of-line half of fmt, compiled into the installable module so that it needs no
// libfmt.so: Debian ships fmt as a shared library only, and that library requires a newer
// libstdc++ than the wheel's platform tag allows. With the module's version script these
// definitions stay local to the module, like the rest of it.
#include <fmt/format-inl.h>

// The explicit instantiations below are those of fmt's own format.cc for char, which
// differ between fmt releases: fmt 9 spells the formatting context of vformat_to with a
// macro that fmt 10 replaced by vformat_args, fmt 11.1 makes vformat_to for char a plain
// function (defined in format-inl.h) and guards the locale with FMT_USE_LOCALE.
#if FMT_VERSION >= 110100
#define CORVEXA_FMT_USE_LOCALE FMT_USE_LOCALE
#elif defined(FMT_STATIC_THOUSANDS_SEPARATOR)
#define CORVEXA_FMT_USE_LOCALE 0
#else
#define CORVEXA_FMT_USE_LOCALE 1
#endif

FMT_BEGIN_NAMESPACE
namespace detail {
// The templates fmt's headers declare `extern template` for char; every other out-of-line
// function comes from format-inl.h itself.
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
#if CORVEXA_FMT_USE_LOCALE
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
#endif
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
#if FMT_VERSION < 100000
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);
#elif FMT_VERSION < 110100
template FMT_API void vformat_to(buffer<char>&, string_view, typename vformat_args<>::type, locale_ref);
#endif
}  // namespace detail
FMT_END_NAMESPACE
