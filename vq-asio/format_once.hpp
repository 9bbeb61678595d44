// fmt 9's formatting core, detail::vformat_to<char>, is a template: every file that logs through
// spdlog or calls fmt::format_to instantiated and optimised it again, with the float and integer
// writers it reaches (60 KB of code per file), though libfmt holds it compiled. Declared extern
// here, as fmt 10's own header does, every file calls the library's. Only for GCC: clang 14
// mangles this signature otherwise than the GCC that built libfmt. The shared precompiled header
// includes this.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY) && \
    defined(__GNUC__) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                              locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
