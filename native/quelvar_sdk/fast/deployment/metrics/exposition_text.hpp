// The serving engine's metrics text, taken apart without any Python object.
//
// Everything here works on the code units of a Python string of any of its
// three widths (1, 2 or 4 bytes per character), so a page is scanned where it
// lies, with no copy or re-encoding. The rules mirror the interpreter's own
// `str.splitlines`, `str.strip`, `str.split()` and `str.split(" ")`, which the
// tests use as oracles.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace quelvar::exposition {

/// A run of code units inside the text being scanned.
template <typename Unit>
struct Span {
    const Unit *begin = nullptr;  ///< first code unit
    std::size_t size = 0;         ///< number of code units

    const Unit *end() const { return begin + size; }
    bool empty() const { return size == 0; }
    Unit operator[](std::size_t index) const { return begin[index]; }
    Span slice(std::size_t from, std::size_t to) const { return Span{begin + from, to - from}; }
    Span from(std::size_t offset) const { return Span{begin + offset, size - offset}; }
};

// ---------------------------------------------------------------------------
// Character classes, as the interpreter defines them

/// `chr(c).isspace()`: the characters `str.strip()` and `str.split()` treat as whitespace.
constexpr bool is_whitespace(std::uint32_t c) {
    if (c > 0x20 && c < 0x85) return false;  // the printable ASCII range, first
    if (c < 128) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// The characters `str.splitlines()` ends a line at ("\r\n" counts as one boundary).
constexpr bool is_line_boundary(std::uint32_t c) {
    if (c > 0x1E && c < 0x85) return false;  // the printable ASCII range, first
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

/// Per-byte answers of the tests above and of the sample splitter, for pages
/// whose characters all fit one byte (the usual case): one load per character.
struct ByteClasses {
    bool whitespace[256] = {};
    bool line_boundary[256] = {};
    bool sample_special[256] = {};  ///< what the sample splitter stops at: blank, braces, quote, backslash
    bool label_special[256] = {};   ///< what the label reader stops at: comma, "=", quote, backslash
    bool brace_special[256] = {};   ///< what the closing-brace search stops at: "}", quote, backslash

    constexpr ByteClasses() {
        for (unsigned c = 0; c < 256; ++c) {
            whitespace[c] = is_whitespace(c);
            line_boundary[c] = is_line_boundary(c);
        }
        for (unsigned char c : {' ', '{', '}', '"', '\\'}) sample_special[c] = true;
        for (unsigned char c : {',', '=', '"', '\\'}) label_special[c] = true;
        for (unsigned char c : {'}', '"', '\\'}) brace_special[c] = true;
    }
};
inline constexpr ByteClasses byte_classes{};

template <typename Unit>
inline bool whitespace_unit(Unit c) {
    if constexpr (sizeof(Unit) == 1) return byte_classes.whitespace[c];
    else return is_whitespace(c);
}

template <typename Unit>
inline bool line_boundary_unit(Unit c) {
    if constexpr (sizeof(Unit) == 1) return byte_classes.line_boundary[c];
    else return is_line_boundary(c);
}

/// The first position from `from` whose unit is in `table`, or `size`.
template <typename Unit>
inline std::size_t skip_to(const bool (&table)[256], const Unit *units, std::size_t from, std::size_t size) {
    while (from < size) {
        const Unit c = units[from];
        if constexpr (sizeof(Unit) == 1) {
            if (table[c]) return from;
        } else {
            if (c < 256 && table[c]) return from;
        }
        ++from;
    }
    return size;
}

// ---------------------------------------------------------------------------
// Lines and words

/// Walks `text` line by line as `text.splitlines()` does, without the line ends.
template <typename Unit>
class LineReader {
public:
    explicit LineReader(Span<Unit> text) : text_(text) {}

    /// The next line, or nothing at the end of the text.
    std::optional<Span<Unit>> next() {
        if (position_ >= text_.size) return std::nullopt;
        std::size_t start = position_, stop = position_;
        while (stop < text_.size && !line_boundary_unit(text_[stop])) ++stop;
        position_ = stop;
        if (position_ < text_.size) {
            const bool carriage_return = text_[position_] == 0x0D;
            ++position_;
            if (carriage_return && position_ < text_.size && text_[position_] == 0x0A) ++position_;
        }
        return text_.slice(start, stop);
    }

private:
    Span<Unit> text_;
    std::size_t position_ = 0;
};

/// `line.strip()`.
template <typename Unit>
Span<Unit> strip(Span<Unit> line) {
    std::size_t start = 0, stop = line.size;
    while (start < stop && whitespace_unit(line[start])) ++start;
    while (stop > start && whitespace_unit(line[stop - 1])) --stop;
    return line.slice(start, stop);
}

/// `len(line.split())`, counting no further than `limit`, and the word at `wanted` (0-based) when there is one.
template <typename Unit>
std::size_t count_words(Span<Unit> line, std::size_t limit, std::size_t wanted, Span<Unit> *word) {
    std::size_t count = 0, position = 0;
    while (count < limit) {
        while (position < line.size && is_whitespace(line[position])) ++position;
        if (position == line.size) break;
        std::size_t start = position;
        while (position < line.size && !is_whitespace(line[position])) ++position;
        if (count == wanted && word) *word = line.slice(start, position);
        ++count;
    }
    return count;
}

/// Whether `line` starts with the ASCII text `prefix`.
template <typename Unit>
bool starts_with(Span<Unit> line, const char *prefix) {
    std::size_t index = 0;
    for (; prefix[index]; ++index)
        if (index >= line.size || line[index] != static_cast<unsigned char>(prefix[index])) return false;
    return true;
}

/// Whether `text` ends with the ASCII text `suffix`.
template <typename Unit>
bool ends_with(Span<Unit> text, const char *suffix) {
    std::size_t length = 0;
    while (suffix[length]) ++length;
    if (length > text.size) return false;
    for (std::size_t index = 0; index < length; ++index)
        if (text[text.size - length + index] != static_cast<unsigned char>(suffix[index])) return false;
    return true;
}

/// Whether `text` equals the ASCII text `other`.
template <typename Unit>
bool equals(Span<Unit> text, const char *other) {
    return text.size == std::strlen(other) && starts_with(text, other);
}

/// Appends `text` to `out` with every occurrence of the ASCII `removed` taken out, as
/// `text.replace(removed, "")` does: one pass, left to right, matches do not overlap.
template <typename Unit>
void append_without(std::basic_string<Unit> &out, Span<Unit> text, const char *removed) {
    std::size_t length = 0;
    while (removed[length]) ++length;
    const Unit first = static_cast<unsigned char>(removed[0]);
    std::size_t copied = 0, position = 0;
    while (length && position + length <= text.size) {
        if constexpr (sizeof(Unit) == 1) {
            const void *found = std::memchr(text.begin + position, first, text.size - position);
            if (!found) break;
            position = static_cast<std::size_t>(static_cast<const Unit *>(found) - text.begin);
            if (position + length > text.size) break;
        } else if (text[position] != first) {
            ++position;
            continue;
        }
        bool match = true;
        for (std::size_t index = 1; match && index < length; ++index)
            match = text[position + index] == static_cast<unsigned char>(removed[index]);
        if (!match) {
            ++position;
            continue;
        }
        out.append(text.begin + copied, position - copied);
        position += length;
        copied = position;
    }
    out.append(text.begin + copied, text.size - copied);
}

// ---------------------------------------------------------------------------
// Numbers

/// `float(text)` for the plain decimal forms, or nothing when the interpreter's
/// own conversion must decide (other forms, and every text it would refuse).
template <typename Unit>
std::optional<double> plain_decimal(Span<Unit> text) {
    constexpr std::size_t longest = 64;
    if (text.empty() || text.size > longest) return std::nullopt;
    char digits[longest];
    std::size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    if (start >= text.size) return std::nullopt;
    // A sign, a letter or a blank first is left to the interpreter (signs twice,
    // "inf", "nan", surrounding whitespace); so is any character beyond these.
    if (!((text[start] >= '0' && text[start] <= '9') || text[start] == '.')) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t index = start; index < text.size; ++index) {
        const auto c = text[index];
        const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;
        digits[length++] = static_cast<char>(c);
    }
    double value = 0.0;
    auto [stop, error] = std::from_chars(digits, digits + length, value, std::chars_format::general);
    if (error != std::errc() || stop != digits + length) return std::nullopt;
    return negative ? -value : value;
}

// ---------------------------------------------------------------------------
// Sample lines

/// How a sample line splits into its metric part and its value.
template <typename Unit>
struct SampleSplit {
    std::size_t pieces = 0;  ///< pieces found (2 is the only well-formed count)
    Span<Unit> metric_part;  ///< the first piece
    Span<Unit> value_text;   ///< the second piece, when there is one
    /// Quoted label values are honoured: the line leaves no quoted value open.
    /// A line that does is read plainly, quotes being ordinary characters.
    bool quoted_labels = false;
};

namespace detail {

/// Splits at every blank, as `line.split(" ")` does, counting at most three pieces.
template <typename Unit>
SampleSplit<Unit> split_at_blanks(Span<Unit> line) {
    SampleSplit<Unit> split;
    std::size_t start = 0;
    for (std::size_t index = 0; index <= line.size && split.pieces < 3; ++index) {
        if (index < line.size && line[index] != ' ') continue;
        if (split.pieces == 0) split.metric_part = line.slice(start, index);
        if (split.pieces == 1) split.value_text = line.slice(start, index);
        ++split.pieces;
        start = index + 1;
    }
    return split;
}

}  // namespace detail

/// Splits a sample line at its blanks, except at blanks inside the quoted label
/// values of the metric part. A line whose quoted value is never closed is split
/// at every blank.
template <typename Unit>
SampleSplit<Unit> split_sample(Span<Unit> line) {
    enum class Mode { name, labels, quoted, rest };
    Mode mode = Mode::name;
    SampleSplit<Unit> split;
    std::size_t start = 0;
    for (std::size_t index = 0; index < line.size; ++index) {
        // Only blanks, braces, quotes and backslashes change anything.
        index = skip_to(byte_classes.sample_special, line.begin, index, line.size);
        if (index == line.size) break;
        const auto c = line[index];
        if (mode == Mode::quoted) {
            if (c == '\\') {
                ++index;
            } else if (c == '"') {
                mode = Mode::labels;
            }
            continue;
        }
        if (c == ' ') {
            if (split.pieces == 0) split.metric_part = line.slice(start, index);
            if (split.pieces == 1) split.value_text = line.slice(start, index);
            if (++split.pieces == 3) return split;
            start = index + 1;
            mode = Mode::rest;
            continue;
        }
        if (mode == Mode::name && c == '{') {
            mode = Mode::labels;
        } else if (mode == Mode::name && c == '}') {
            mode = Mode::rest;  // a brace closed before it opened: no labels to read
        } else if (mode == Mode::labels && c == '"') {
            mode = Mode::quoted;
        } else if (mode == Mode::labels && c == '}') {
            mode = Mode::rest;
        }
    }
    if (mode == Mode::quoted) return detail::split_at_blanks(line);
    if (split.pieces == 0) split.metric_part = line.from(start);
    if (split.pieces == 1) split.value_text = line.from(start);
    ++split.pieces;
    split.quoted_labels = true;
    return split;
}

/// Where the first `needle` lies in `text`, or `text.size`.
template <typename Unit>
std::size_t find(Span<Unit> text, Unit needle, std::size_t from = 0) {
    for (std::size_t index = from; index < text.size; ++index)
        if (text[index] == needle) return index;
    return text.size;
}

/// The metric part taken apart: the name (before "vllm:" removal) and the label text.
template <typename Unit>
struct MetricPart {
    Span<Unit> name;    ///< the text before the first "{", or the whole part
    Span<Unit> labels;  ///< the label text between the braces (empty when there are none)
    bool has_braces = false;  ///< the part contains "{"
    bool unclosed = false;    ///< labels opened by "{" that no "}" closes: the part cannot be read
};

/// Cuts the metric part as the labels are read: with quoted values honoured when
/// `quoted` (the closing brace is the first one outside quotes), otherwise by the
/// first "}" of the part. A "}" before the first "{" leaves the part without
/// labels; labels that no brace closes leave the part unreadable (`unclosed`),
/// rather than cut at a brace or a blank inside one of their values.
template <typename Unit>
MetricPart<Unit> cut_metric_part(Span<Unit> part, bool quoted) {
    MetricPart<Unit> cut;
    const std::size_t open = find(part, Unit('{'));
    if (open == part.size) {
        cut.name = part;
        return cut;
    }
    cut.has_braces = true;
    cut.name = part.slice(0, open);
    const std::size_t first_close = find(part, Unit('}'));
    if (first_close < open) return cut;  // a brace closed before it opened: no labels to read
    if (!quoted) {
        if (first_close == part.size) cut.unclosed = true;
        else cut.labels = part.slice(open + 1, first_close);
        return cut;
    }
    bool in_quotes = false;
    for (std::size_t index = open + 1; index < part.size; ++index) {
        index = skip_to(byte_classes.brace_special, part.begin, index, part.size);
        if (index == part.size) break;
        const auto c = part[index];
        if (in_quotes) {
            if (c == '\\') ++index;
            else if (c == '"') in_quotes = false;
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == '}') {
            cut.labels = part.slice(open + 1, index);
            return cut;
        }
    }
    cut.unclosed = true;
    return cut;
}

/// One label piece ("key=value") as read: the count of "="-separated parts, and the two parts.
template <typename Unit>
struct LabelPiece {
    std::size_t parts = 0;  ///< 2 is the only well-formed count (counted up to 3)
    Span<Unit> key;
    Span<Unit> value;       ///< raw value text, quotes included
};

/// Walks the label text piece by piece. With `quoted`, "," and "=" inside quoted
/// values do not separate, and backslash escapes are skipped over.
template <typename Unit>
class LabelReader {
public:
    LabelReader(Span<Unit> labels, bool quoted) : labels_(labels), quoted_(quoted) {}

    /// The next piece, or nothing after the last one; an empty label text has no pieces.
    std::optional<LabelPiece<Unit>> next() {
        if (labels_.empty() || done_) return std::nullopt;
        LabelPiece<Unit> piece;
        std::size_t start = position_, part_start = position_;
        bool in_quotes = false;
        std::size_t index = position_;
        for (; index < labels_.size; ++index) {
            index = skip_to(byte_classes.label_special, labels_.begin, index, labels_.size);
            if (index >= labels_.size) break;
            const auto c = labels_[index];
            if (in_quotes) {
                if (c == '\\') ++index;
                else if (c == '"') in_quotes = false;
                continue;
            }
            if (quoted_ && c == '"') {
                in_quotes = true;
            } else if (c == ',') {
                break;
            } else if (c == '=') {
                take_part(piece, labels_.slice(part_start, index));
                part_start = index + 1;
            }
        }
        if (index > labels_.size) index = labels_.size;
        take_part(piece, labels_.slice(part_start, index));
        (void)start;
        if (index >= labels_.size) done_ = true;
        position_ = index + 1;
        return piece;
    }

private:
    static void take_part(LabelPiece<Unit> &piece, Span<Unit> part) {
        if (piece.parts == 0) piece.key = part;
        if (piece.parts == 1) piece.value = part;
        if (piece.parts < 3) ++piece.parts;
    }

    Span<Unit> labels_;
    bool quoted_;
    bool done_ = false;
    std::size_t position_ = 0;
};

/// Appends a label value as it is stored: a value that is one quoted text is
/// unescapeed (`\\`, `\"` and `\n`; any other backslash stays as written), any
/// other value loses its leading and trailing double quotes and is kept as written.
template <typename Unit>
void append_label_value(std::basic_string<Unit> &out, Span<Unit> raw, bool quoted) {
    if (quoted && raw.size >= 2 && raw[0] == '"') {
        std::size_t index = 1;
        for (; index < raw.size; ++index) {
            if (raw[index] == '\\') ++index;
            else if (raw[index] == '"') break;
        }
        if (index == raw.size - 1) {
            for (std::size_t at = 1; at < raw.size - 1; ++at) {
                const auto c = raw[at];
                if (c == '\\' && at + 1 < raw.size - 1) {
                    const auto escaped = raw[at + 1];
                    if (escaped == '\\' || escaped == '"') {
                        out.push_back(escaped);
                        ++at;
                        continue;
                    }
                    if (escaped == 'n') {
                        out.push_back(Unit('\n'));
                        ++at;
                        continue;
                    }
                }
                out.push_back(c);
            }
            return;
        }
    }
    std::size_t start = 0, stop = raw.size;
    while (start < stop && raw[start] == '"') ++start;
    while (stop > start && raw[stop - 1] == '"') --stop;
    for (std::size_t at = start; at < stop; ++at) out.push_back(raw[at]);
}

}  // namespace quelvar::exposition
