// Removing rich markup from a description, for the plain text bar.
//
// Works on UTF-8 bytes: the brackets are ASCII and never occur inside the
// encoding of another character, so spans are found exactly where a scan over
// characters would find them. Stripping of surrounding white space is left to
// the caller, which knows the interpreter's notion of white space.
#pragma once

#include <string>
#include <string_view>

namespace quelvar::rich_markup {

/// `text` with every occurrence of `needle` removed, scanning left to right.
inline std::string remove_all(std::string_view text, std::string_view needle) {
    if (needle.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t found; (found = text.find(needle, from)) != std::string_view::npos; from = found + needle.size())
        result.append(text, from, found - from);
    result.append(text, from, std::string_view::npos);
    return result;
}

/// Removes every span from a "[" to the first "]" after it, whatever lies
/// between (other "[" and line feeds included); a "[" with no "]" after it
/// stays, and so does everything after it.
inline std::string remove_bracket_spans(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t open = text.find('[', from);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) break;
        result.append(text, from, open - from);
        from = close + 1;
    }
    result.append(text, from, std::string_view::npos);
    return result;
}

/// Removes every span from a "[" to the first "]" after it on the same line; a
/// "[" whose line holds no "]" after it stays, and the scan goes on after it.
inline std::string remove_bracket_spans_within_lines(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    std::size_t scan = 0;
    while (scan < text.size()) {
        std::size_t open = text.find('[', scan);
        if (open == std::string_view::npos) break;
        std::size_t end = text.find_first_of("]\n", open + 1);
        if (end == std::string_view::npos || text[end] == '\n') {
            scan = open + 1;
            continue;
        }
        result.append(text, from, open - from);
        from = scan = end + 1;
    }
    result.append(text, from, std::string_view::npos);
    return result;
}

}  // namespace quelvar::rich_markup
