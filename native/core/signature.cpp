// Parsing of the one-line Python signatures that declare every native function.
#include "qv/internal.hpp"

#include <stdexcept>

namespace qv {
namespace {

// Turns one line of Python signature text into a Signature. Signature::parse cuts out the name,
// the return annotation and the text between the parentheses, then splits that text at its
// top-level commas and breaks each piece into kind, default, annotation and name. The two scanners
// share one bracket and quote discipline, so separators inside List[int], a tuple default or a
// string do not count. derive_test then maps each annotation to an argument test, and a last pass
// records counts and indexes. The helpers return views into the caller's text; what the Signature
// keeps is copied into strings.
std::string_view trim(std::string_view text) {
    const char *spaces = " \t\n";
    auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

// Splits at `separator` characters that stand outside brackets and quotes.
std::vector<std::string_view> split_top_level(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            // Skips the escaped character, so \' inside a quoted default does not end the string.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        switch (c) {
            case '\'': case '"': quote = c; break;
            case '(': case '[': case '{': ++depth; break;
            case ')': case ']': case '}': --depth; break;
            default:
                if (c == separator && depth == 0) {
                    parts.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Position of the first top-level occurrence of `needle`, or npos.
std::size_t find_top_level(std::string_view text, std::string_view needle) {
    int depth = 0;
    char quote = 0;
    // Adding on the left avoids unsigned wraparound when the needle is longer than the text.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        // Compared before the brackets are counted, so a needle that is itself a bracket can match
        // at depth 0; parse finds its closing parenthesis this way.
        if (depth == 0 && text.substr(i, needle.size()) == needle) return i;
        if (c == '\'' || c == '"') { quote = c; continue; }
        if (c == '(' || c == '[' || c == '{') { ++depth; continue; }
        if (c == ')' || c == ']' || c == '}') { --depth; continue; }
    }
    return std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Subscripts are ignored: "List[str]" gives the list type and says nothing about the items. An
// unlisted name gives nullptr, which leaves the argument untested.
PyTypeObject *exact_builtin(std::string_view name) {
    if (name == "str") return &PyUnicode_Type;
    if (name == "int") return &PyLong_Type;
    if (name == "list" || starts_with(name, "List[") || starts_with(name, "list[")) return &PyList_Type;
    if (name == "dict" || starts_with(name, "Dict[") || starts_with(name, "dict[")) return &PyDict_Type;
    if (name == "set" || starts_with(name, "Set[") || starts_with(name, "set[")) return &PySet_Type;
    if (name == "tuple" || starts_with(name, "Tuple[") || starts_with(name, "tuple[")) return &PyTuple_Type;
    return nullptr;
}

// Derives the argument test from the annotation. An annotation written with a
// leading "~" is kept as documentation only: the argument is not tested.
void derive_test(Parameter &parameter) {
    std::string_view annotation = parameter.annotation;
    if (starts_with(annotation, "~")) {
        parameter.annotation = std::string(trim(annotation.substr(1)));
        return;
    }
    bool optional = false;
    std::string_view inner = annotation;
    if (starts_with(inner, "Optional[") && inner.back() == ']') {
        // Drops the 9 characters of "Optional[" and the final bracket: "Optional[int]" has 13, so
        // 3 remain, "int".
        inner = trim(inner.substr(9, inner.size() - 10));
        optional = true;
    } else if (auto bar = find_top_level(inner, "|"); bar != std::string_view::npos) {
        // Only the first bar splits. "int | None" becomes an optional int, but "int | str | None"
        // leaves "str | None" on the right and counts as a union.
        auto left = trim(inner.substr(0, bar)), right = trim(inner.substr(bar + 1));
        if (right == "None") { inner = left; optional = true; }
        else if (left == "None") { inner = right; optional = true; }
        else return;  // a union: not tested
    }
    // Handled before exact_builtin, which does not know float: the plain annotation gets the real
    // test, the optional one an exact float or None.
    if (inner == "float") {
        if (optional) {
            parameter.test = TypeTest::exact;
            parameter.exact_type = &PyFloat_Type;
            parameter.accepts_none = true;
        } else {
            parameter.test = TypeTest::real;
        }
        return;
    }
    if (PyTypeObject *type = exact_builtin(inner)) {
        parameter.test = TypeTest::exact;
        parameter.exact_type = type;
        // A None default also admits None, so "label: str = None" needs no Optional.
        parameter.accepts_none = optional || (parameter.has_default && trim(parameter.default_source) == "None");
    }
}

}  // namespace

Signature Signature::parse(std::string_view text) {
    Signature signature;
    text = trim(text);
    auto open = text.find('(');
    if (open == std::string_view::npos) throw std::invalid_argument("signature without '(': " + std::string(text));
    signature.name = std::string(trim(text.substr(0, open)));
    // The search starts after the opening parenthesis, so its partner is the first ")" at depth 0.
    auto close = find_top_level(text.substr(open + 1), ")");
    if (close == std::string_view::npos) throw std::invalid_argument("signature without ')': " + std::string(text));
    // Makes the position relative to the whole text: in "f(a)" it is found at 1 and becomes 3.
    close += open + 1;
    auto rest = trim(text.substr(close + 1));
    if (starts_with(rest, "->")) signature.return_annotation = std::string(trim(rest.substr(2)));

    auto inside = trim(text.substr(open + 1, close - open - 1));
    bool keyword_only = false;
    if (!inside.empty()) {
        for (auto piece : split_top_level(inside, ',')) {
            piece = trim(piece);
            if (piece.empty()) continue;
            if (piece == "*") { keyword_only = true; continue; }
            Parameter parameter;
            // Must come before the single-star test, which "**options" would also pass.
            if (starts_with(piece, "**")) {
                parameter.kind = ParameterKind::var_keyword;
                piece = piece.substr(2);
            } else if (starts_with(piece, "*")) {
                parameter.kind = ParameterKind::var_positional;
                piece = piece.substr(1);
                keyword_only = true;
            } else {
                parameter.kind = keyword_only ? ParameterKind::keyword_only : ParameterKind::positional;
            }
            // The default goes first, since it may hold a colon: "key=lambda: 0" would otherwise
            // be named "key=lambda".
            auto equals = find_top_level(piece, "=");
            if (equals != std::string_view::npos) {
                parameter.default_source = std::string(trim(piece.substr(equals + 1)));
                parameter.has_default = true;
                piece = trim(piece.substr(0, equals));
            }
            auto colon = find_top_level(piece, ":");
            if (colon != std::string_view::npos) {
                parameter.annotation = std::string(trim(piece.substr(colon + 1)));
                piece = trim(piece.substr(0, colon));
            }
            parameter.name = std::string(piece);
            // Needs the default already stored, because a None default affects the test.
            derive_test(parameter);
            signature.parameters.push_back(std::move(parameter));
        }
    }
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        const auto &parameter = signature.parameters[i];
        switch (parameter.kind) {
            case ParameterKind::positional:
                ++signature.positional_count;
                // Ends as the position of the last positional parameter without a default: 1 for
                // "(a, b=1)".
                if (!parameter.has_default) signature.required_positional = signature.positional_count;
                break;
            case ParameterKind::var_positional: signature.var_positional = static_cast<std::ptrdiff_t>(i); break;
            case ParameterKind::var_keyword: signature.var_keyword = static_cast<std::ptrdiff_t>(i); break;
            case ParameterKind::keyword_only: break;
        }
    }
    // Positional parameters are laid out first, so `positional_count` doubles as
    // the index of the first non-positional one.
    for (std::size_t i = 0; i < signature.positional_count; ++i)
        if (signature.parameters[i].kind != ParameterKind::positional)
            throw std::invalid_argument("positional parameters must come first: " + std::string(text));
    // Not reached for "f(**options, a)": "**" does not make later parameters keyword-only, so one
    // positional is counted while index 0 holds options.
    return signature;
}

}  // namespace qv
