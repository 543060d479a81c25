#include <locale>

namespace {

// boost::format reads its format texts through std::ctype<char>::narrow, which libstdc++
// answers from a per-character cache that it fills on first use without any lock. Filling it
// while the library loads, before any of its threads runs, leaves every later call a reader.
[[maybe_unused]] const bool narrowCacheFilled = [] {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c) ctype.narrow(static_cast<char>(c), '\0');
    return true;
}();

}  // namespace
