// quelvar_sdk.fast.deployment.metrics.parser: the serving engine's metrics text
// as typed per-model records.
//
// The page is scanned where it lies (exposition_text.hpp); only what a record
// keeps becomes a Python object. A histogram is filed when its `_count` sample
// is read, and every filed histogram is rebuilt from its family's final
// samples when the page ends: the engine writes `_count` before `_sum` in one
// process and `_sum` first in several, and both must give the same record.
// A sample line that cannot be read is reported and skipped, so one odd line
// never costs the whole pass its metrics.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "exposition_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;
namespace exposition = quelvar::exposition;
template <typename Unit>
using Span = exposition::Span<Unit>;

// ---------------------------------------------------------------------------
// What the direct road must find unchanged

/// The module's own classes and line reader, as its body made them, with the
/// classes' version tags then: the module's state. While the module's globals
/// still name them and no class has changed, records are filed straight into
/// their mappings and lines are read without a Python call; otherwise through
/// the globals.
struct ParserState {
    py::object metric_value;    ///< MetricValue
    py::object histogram;       ///< Histogram
    py::object model_metrics;   ///< ModelMetrics
    py::object vllm_stats;      ///< VLLMStats
    py::object parse_line;      ///< parse_vllm_line
    unsigned int metric_value_version = 0;   ///< MetricValue's version tag (0: never direct)
    unsigned int histogram_version = 0;      ///< Histogram's version tag (0: never direct)
    unsigned int model_metrics_version = 0;  ///< ModelMetrics' version tag (0: never direct)
    unsigned int vllm_stats_version = 0;     ///< VLLMStats' version tag (0: never direct)
    /// What a lookup finds for a key its mapping lacks: an object of the module's
    /// own that no record ever holds, so a stored None still counts as stored.
    py::object absent;
};

unsigned int version_tag(PyObject *type_object) {
    auto *type = reinterpret_cast<PyTypeObject *>(type_object);
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}

bool unchanged(PyObject *type_object, unsigned int version) {
    return version != 0 && reinterpret_cast<PyTypeObject *>(type_object)->tp_version_tag == version;
}

template <typename Unit>
constexpr int kind_of() {
    if constexpr (sizeof(Unit) == 1) return PyUnicode_1BYTE_KIND;
    else if constexpr (sizeof(Unit) == 2) return PyUnicode_2BYTE_KIND;
    else return PyUnicode_4BYTE_KIND;
}

template <typename Unit>
py::str text_from(const Unit *units, std::size_t size) {
    return qv::steal(PyUnicode_FromKindAndData(kind_of<Unit>(), units, static_cast<Py_ssize_t>(size)));
}

template <typename Unit>
py::str text_from(Span<Unit> span) { return text_from(span.begin, span.size); }

template <typename Unit>
py::str text_from(const std::basic_string<Unit> &text) { return text_from(text.data(), text.size()); }

/// `float(text)` for a piece of the page.
template <typename Unit>
double double_of(Span<Unit> text) {
    if (auto number = exposition::plain_decimal(text)) return *number;
    py::str piece = text_from(text);
    py::object number = qv::steal(PyFloat_FromString(piece.ptr()));
    return PyFloat_AS_DOUBLE(number.ptr());
}

[[noreturn]] void raise_too_many() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
    throw py::error_already_set();
}

[[noreturn]] void raise_too_few(std::size_t pieces) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", static_cast<Py_ssize_t>(pieces),
                 pieces == 1 ? "" : "s");
    throw py::error_already_set();
}

[[noreturn]] void raise_unclosed() {
    PyErr_SetString(PyExc_ValueError, "labels are not closed by '}'");
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// One sample line

/// A sample line read: the name with "vllm:" removed, the value, and the labels
/// the parser uses (the last of each key wins, as in a mapping). One is reused
/// line after line, so its texts keep their storage.
template <typename Unit>
struct Sample {
    std::basic_string<Unit> name;        ///< name without "vllm:"
    double value = 0.0;                  ///< the value, as `float()` reads it
    std::basic_string<Unit> label_value; ///< scratch for one label value
    std::basic_string<Unit> model_name;  ///< the "model_name" label
    std::basic_string<Unit> le;          ///< the "le" label
    bool has_model_name = false;
    bool has_le = false;
    py::dict labels;                     ///< every label, when asked for
};

/// Reads one sample line into `sample`; malformed lines raise ValueError with
/// the interpreter's unpacking messages or its float conversion error, and a
/// line whose labels are never closed raises it too: its model name could only
/// be read cut.
template <typename Unit>
void read_sample(Span<Unit> line, bool want_labels, Sample<Unit> &sample) {
    sample.name.clear();
    sample.has_model_name = sample.has_le = false;
    const auto split = exposition::split_sample(line);
    if (split.pieces > 2) raise_too_many();
    if (split.pieces < 2) raise_too_few(split.pieces);
    // The value is converted before the metric part is looked at.
    sample.value = double_of(split.value_text);

    const auto part = exposition::cut_metric_part(split.metric_part, split.quoted_labels);
    if (part.unclosed) raise_unclosed();
    exposition::append_without(sample.name, part.name, "vllm:");
    if (want_labels) sample.labels = py::dict();
    exposition::LabelReader<Unit> reader(part.labels, split.quoted_labels);
    while (auto piece = reader.next()) {
        if (piece->parts > 2) raise_too_many();
        if (piece->parts < 2) raise_too_few(piece->parts);
        sample.label_value.clear();
        exposition::append_label_value(sample.label_value, piece->value, split.quoted_labels);
        if (want_labels) {
            py::str key = text_from(piece->key);
            qv::check(PyDict_SetItem(sample.labels.ptr(), key.ptr(), text_from(sample.label_value).ptr()));
        }
        if (exposition::equals(piece->key, "model_name")) {
            sample.model_name.swap(sample.label_value);
            sample.has_model_name = true;
        } else if (exposition::equals(piece->key, "le")) {
            sample.le.swap(sample.label_value);
            sample.has_le = true;
        }
    }
}

template <typename Unit>
Span<Unit> span_of(PyObject *text) {
    return Span<Unit>{static_cast<const Unit *>(PyUnicode_DATA(text)),
                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
}

/// Runs `work.template operator()<Unit>(span)` for the width of `text`.
template <typename Work>
decltype(auto) with_units(PyObject *text, Work &&work) {
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return work(span_of<Py_UCS1>(text));
        case PyUnicode_2BYTE_KIND: return work(span_of<Py_UCS2>(text));
        default: return work(span_of<Py_UCS4>(text));
    }
}

py::object parse_vllm_line(Call &, py::handle line) {
    return with_units(line.ptr(), [](auto units) -> py::object {
        using Unit = std::remove_cv_t<std::remove_reference_t<decltype(units[0])>>;
        Sample<Unit> sample;
        read_sample(units, true, sample);
        return py::make_tuple(text_from(sample.name), py::float_(sample.value), sample.labels);
    });
}

// ---------------------------------------------------------------------------
// Records

py::object make_metric_value(PyObject *metric_value_class, py::handle value) {
    return qv::call_kw(metric_value_class, QV_KEYWORDS("value"), value);
}

void set_slot(PyObject *record, PyObject *name, PyObject *value) {
    qv::check(PyObject_GenericSetAttr(record, name, value));
}

/// A record of one of the module's own classes, unchanged since its body made
/// it, with the state its validation gives when every field is passed and each
/// value is already what validation makes of it (a float for a float field, a
/// new dict of floats for the bucket mapping): fields in the instance dictionary,
/// every field counted as set, no extra and no private values. That is the
/// state pydantic's own `model_construct` writes.
py::object record_as_validated(PyObject *record_class, py::dict fields) {
    auto *type = reinterpret_cast<PyTypeObject *>(record_class);
    py::tuple no_arguments;
    py::object record = qv::steal(type->tp_new(type, no_arguments.ptr(), nullptr));
    py::object set_fields = qv::steal(PySet_New(nullptr));
    for (auto item : fields)
        qv::check(PySet_Add(set_fields.ptr(), item.first.ptr()));
    set_slot(record.ptr(), QV_NAME("__dict__"), fields.ptr());
    set_slot(record.ptr(), QV_NAME("__pydantic_fields_set__"), set_fields.ptr());
    set_slot(record.ptr(), QV_NAME("__pydantic_extra__"), Py_None);
    set_slot(record.ptr(), QV_NAME("__pydantic_private__"), Py_None);
    return record;
}

py::object metric_value_as_validated(PyObject *metric_value_class, double value) {
    py::dict fields;
    fields[QV_NAME("value")] = py::float_(value);
    return record_as_validated(metric_value_class, fields);
}

/// A float field's value as validation leaves it: a float stays, an int becomes its float.
py::object as_float_field(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return qv::steal(PyNumber_Float(value.ptr()));
}

/// `cls(buckets=..., sum=..., count=...)`.
py::object make_histogram(PyObject *histogram_class, py::handle buckets, py::handle sum, py::handle count) {
    return qv::call_kw(histogram_class, QV_KEYWORDS("buckets", "sum", "count"), buckets, sum, count);
}

// `ModelMetrics.add_metric`: files `value` under the type word and the name.
void file_metric(const ParserState &state, py::handle model_metrics, py::handle metric_type, py::handle name,
                 py::handle value) {
    py::object metrics = qv::get_attr(model_metrics, QV_NAME("metrics"));
    py::object category = qv::get_or(metrics, metric_type, state.absent);
    if (category.is(state.absent)) {
        category = py::dict();
        qv::set_item(metrics, metric_type, category);
    }
    qv::set_item(category, name, value);
}

py::object model_metrics_add_metric(Call &call, py::handle self, py::handle metric_type, py::handle name,
                                    py::handle value) {
    file_metric(call.state<ParserState>(), self, metric_type, name, value);
    return py::none();
}

py::object histogram_serialize_model(Call &, py::handle self) {
    py::object buckets = qv::get_attr(self, QV_NAME("buckets"));
    // A snapshot of the entries: writing a key's text may run a caller's code.
    py::object items = PyDict_CheckExact(buckets.ptr())
        ? qv::steal(PyDict_Items(buckets.ptr()))
        : qv::steal(PySequence_List(qv::call_method(buckets, QV_NAME("items")).ptr()));
    py::dict written;
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t index = 0; index < count; ++index) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), index));
        auto pair = qv::unpack(item, 2);
        PyObject *key = pair[0].ptr();
        py::object text;
        if (PyFloat_Check(key) && PyFloat_AS_DOUBLE(key) == std::numeric_limits<double>::infinity())
            text = py::reinterpret_borrow<py::object>(QV_NAME("+Inf"));
        else
            text = qv::steal(PyObject_Str(key));
        qv::set_item(written, text, pair[1]);
    }
    py::dict result;
    result["buckets"] = written;
    result["sum"] = qv::get_attr(self, QV_NAME("sum"));
    result["count"] = qv::get_attr(self, QV_NAME("count"));
    return std::move(result);
}

// ---------------------------------------------------------------------------
// The whole page

/// One histogram family of one model while the page is read.
struct Family {
    py::object model_metrics;  ///< the model's record the family is filed under
    py::object base_name;      ///< the family's name without its sample suffix
    std::vector<std::pair<double, double>> buckets;  ///< bound and value, first-seen order
    py::object sum = py::int_(0);    ///< the `_sum` value, 0 until read
    py::object count = py::int_(0);  ///< the `_count` value, 0 until read
    bool filed = false;        ///< a `_count` sample has been read
};

/// `dict(sorted(buckets.items()))`.
py::dict sorted_buckets(const Family &family) {
    std::vector<std::pair<double, double>> ordered = family.buckets;
    const bool any_nan = std::any_of(ordered.begin(), ordered.end(),
                                     [](const auto &entry) { return std::isnan(entry.first); });
    py::dict buckets;
    if (!any_nan) {
        // Stable, as the interpreter's sort; without NaN, `<` is a strict weak order.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto &left, const auto &right) { return left.first < right.first; });
        for (const auto &[bound, value] : ordered) qv::set_item(buckets, py::float_(bound), py::float_(value));
        return buckets;
    }
    // NaN bounds are left where the interpreter's own sort leaves them.
    py::list entries;
    for (const auto &[bound, value] : ordered) entries.append(py::make_tuple(py::float_(bound), py::float_(value)));
    qv::check(PyList_Sort(entries.ptr()));
    for (py::handle entry : entries) qv::set_item(buckets, entry[py::int_(0)], entry[py::int_(1)]);
    return buckets;
}

/// How a histogram sample's name ends.
enum class Suffix { bucket, sum, count, other };

std::u32string code_points(py::handle text) {
    Py_UCS4 *copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (!copy) throw py::error_already_set();
    std::u32string points(reinterpret_cast<char32_t *>(copy), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(copy);
    return points;
}

/// What one pass over the page builds.
struct PageReader {
    const Call &call;
    const ParserState &state;
    bool direct = false;  ///< the module's own records and line reader, unchanged
    py::object metric_value_class, histogram_class, model_metrics_class, parse_line;
    py::object stats;     ///< the VLLMStats being filled
    py::object models;    ///< its `models` mapping
    std::map<std::pair<std::u32string, std::u32string>, std::size_t> family_index;
    std::vector<Family> families;

    /// The record of `model_name`, made and stored on first sight.
    py::object model_record(py::handle model_name) {
        py::object record = qv::get_or(models, model_name, state.absent);
        if (record.is(state.absent)) {
            record = qv::steal(PyObject_CallNoArgs(model_metrics_class.ptr()));
            qv::set_item(models, model_name, record);
        }
        return record;
    }

    void add_metric(py::handle record, py::handle metric_type, py::handle name, py::handle value) {
        if (direct) {
            file_metric(state, record, metric_type, name, value);
            return;
        }
        qv::call_method(record, QV_NAME("add_metric"), metric_type, name, value);
    }

    /// The family of `base_name` under `model_name`, made on first sight.
    std::size_t family(std::u32string model_key, py::handle record, py::handle base_name) {
        auto key = std::make_pair(std::move(model_key), code_points(base_name));
        auto found = family_index.find(key);
        if (found != family_index.end()) return found->second;
        family_index.emplace(std::move(key), families.size());
        Family made;
        made.model_metrics = py::reinterpret_borrow<py::object>(record);
        made.base_name = py::reinterpret_borrow<py::object>(base_name);
        families.push_back(std::move(made));
        return families.size() - 1;
    }

    void histogram_sample(std::size_t index, Suffix suffix, double bound, py::handle value) {
        Family &entry = families[index];
        switch (suffix) {
            case Suffix::bucket: {
                const double number = PyFloat_AsDouble(value.ptr());
                if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                auto same = std::find_if(entry.buckets.begin(), entry.buckets.end(),
                                         [bound](const auto &stored) { return stored.first == bound; });
                if (same != entry.buckets.end()) same->second = number;
                else entry.buckets.emplace_back(bound, number);
                break;
            }
            case Suffix::sum: entry.sum = py::reinterpret_borrow<py::object>(value); break;
            case Suffix::count: {
                entry.count = py::reinterpret_borrow<py::object>(value);
                py::handle histogram_word = QV_NAME("histogram");
                if (direct) {
                    // Only the place is taken now; the record is built from the final samples at the end.
                    py::object metrics = qv::get_attr(entry.model_metrics, QV_NAME("metrics"));
                    py::object category = qv::get_or(metrics, histogram_word, state.absent);
                    if (category.is(state.absent)) {
                        category = py::dict();
                        qv::set_item(metrics, histogram_word, category);
                    }
                    if (qv::get_or(category, entry.base_name, state.absent).is(state.absent))
                        qv::set_item(category, entry.base_name, py::none());
                } else {
                    add_metric(entry.model_metrics, histogram_word, entry.base_name,
                               make_histogram(histogram_class.ptr(), sorted_buckets(entry), entry.sum, value));
                }
                entry.filed = true;
                break;
            }
            case Suffix::other: break;
        }
    }

    /// Every filed histogram, rebuilt from its family's final samples, in its place.
    void file_histograms() {
        for (Family &entry : families) {
            if (!entry.filed) continue;
            py::object record;
            if (direct) {
                py::dict fields;
                fields[QV_NAME("buckets")] = sorted_buckets(entry);
                fields[QV_NAME("sum")] = as_float_field(entry.sum);
                fields[QV_NAME("count")] = as_float_field(entry.count);
                record = record_as_validated(histogram_class.ptr(), fields);
            } else {
                record = make_histogram(histogram_class.ptr(), sorted_buckets(entry), entry.sum, entry.count);
            }
            add_metric(entry.model_metrics, QV_NAME("histogram"), entry.base_name, record);
        }
    }
};

void report_skipped(const Call &call, py::handle line) {
    qv::print_line(call, qv::join({QV_NAME("Skipping unparsable metrics line: "), line}));
}

template <typename Unit>
Suffix suffix_of(const std::basic_string<Unit> &name) {
    const Span<Unit> text{name.data(), name.size()};
    if (exposition::ends_with(text, "_bucket")) return Suffix::bucket;
    if (exposition::ends_with(text, "_sum")) return Suffix::sum;
    if (exposition::ends_with(text, "_count")) return Suffix::count;
    return Suffix::other;
}

/// The reader's own road: records filed straight into their mappings, and
/// consecutive samples of one model and family found without a lookup.
template <typename Unit>
class DirectSamples {
public:
    explicit DirectSamples(PageReader &reader) : reader_(reader) {}

    /// Handles one sample line under the current type; false when it cannot be read.
    bool take(Span<Unit> line, py::handle type_text, bool histogram) {
        try {
            read_sample(line, false, sample_);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ValueError)) throw;
            return false;
        }
        if (!sample_.has_model_name || sample_.model_name.empty()) return true;
        if (!record_ || sample_.model_name != model_) {
            model_ = sample_.model_name;
            model_text_ = text_from(model_);
            record_ = reader_.model_record(model_text_);
            model_key_.assign(model_.begin(), model_.end());
            family_ = npos;
        }
        if (!histogram) {
            py::object metric = metric_value_as_validated(reader_.metric_value_class.ptr(), sample_.value);
            reader_.add_metric(record_, type_text, text_from(sample_.name), metric);
            return true;
        }
        const Suffix suffix = suffix_of(sample_.name);
        double bound = std::numeric_limits<double>::infinity();
        if (suffix == Suffix::bucket && sample_.has_le && !exposition::equals(span(sample_.le), "+Inf")) {
            try {
                bound = double_of(span(sample_.le));
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_ValueError)) throw;
                return false;
            }
        }
        scratch_.clear();
        exposition::append_without(scratch_, span(sample_.name), "_bucket");
        other_.clear();
        exposition::append_without(other_, span(scratch_), "_sum");
        base_.clear();
        exposition::append_without(base_, span(other_), "_count");
        if (family_ == npos || base_ != family_base_) {
            family_base_ = base_;
            family_ = reader_.family(model_key_, record_, text_from(base_));
        }
        reader_.histogram_sample(family_, suffix, bound, py::float_(sample_.value));
        return true;
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static Span<Unit> span(const std::basic_string<Unit> &text) { return Span<Unit>{text.data(), text.size()}; }

    PageReader &reader_;
    Sample<Unit> sample_;
    std::basic_string<Unit> model_;          ///< the previous sample's model
    std::u32string model_key_;               ///< the same, as the family key
    py::object model_text_, record_;         ///< its name and record
    std::basic_string<Unit> family_base_;    ///< the previous histogram sample's family
    std::size_t family_ = npos;              ///< its index
    std::basic_string<Unit> scratch_, other_, base_;
};

/// Through the module's globals, when any of them was replaced or a record class changed.
bool take_through_globals(PageReader &reader, py::handle line_text, py::handle type_text, bool histogram) {
    py::object name, value, labels;
    try {
        auto parts = qv::unpack(reader.parse_line(line_text), 3);
        name = parts[0], value = parts[1], labels = parts[2];
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
    py::object model_name = qv::get_or(labels, QV_NAME("model_name"), py::none());
    if (!qv::truth(model_name)) return true;
    py::object record = reader.model_record(model_name);
    if (!histogram) {
        reader.add_metric(record, type_text, name, make_metric_value(reader.metric_value_class.ptr(), value));
        return true;
    }
    Suffix suffix = Suffix::other;
    if (qv::truth(qv::call_method(name, QV_NAME("endswith"), QV_NAME("_bucket")))) suffix = Suffix::bucket;
    else if (qv::truth(qv::call_method(name, QV_NAME("endswith"), QV_NAME("_sum")))) suffix = Suffix::sum;
    else if (qv::truth(qv::call_method(name, QV_NAME("endswith"), QV_NAME("_count")))) suffix = Suffix::count;
    py::object base = name;
    for (PyObject *removed : {QV_NAME("_bucket"), QV_NAME("_sum"), QV_NAME("_count")})
        base = qv::call_method(base, QV_NAME("replace"), removed, QV_NAME(""));
    std::size_t index = reader.family(code_points(model_name), record, base);
    double bound = std::numeric_limits<double>::infinity();
    if (suffix == Suffix::bucket) {
        py::object le = qv::get_or(labels, QV_NAME("le"), QV_NAME("+Inf"));
        if (!qv::compare(le, QV_NAME("+Inf"), Py_EQ)) {
            PyObject *number = PyNumber_Float(le.ptr());
            if (!number) {
                if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                    PyErr_Clear();
                    return false;
                }
                throw py::error_already_set();
            }
            bound = PyFloat_AS_DOUBLE(number);
            Py_DECREF(number);
        }
    }
    reader.histogram_sample(index, suffix, bound, value);
    return true;
}

template <typename Unit>
void read_page(PageReader &reader, Span<Unit> text) {
    exposition::LineReader<Unit> lines(text);
    DirectSamples<Unit> direct(reader);
    py::object type_text;  // null while no type line applies
    bool histogram = false;
    // Reading a page runs no Python code, so nothing else runs the signal
    // handlers; a page of many megabytes takes seconds.
    qv::SignalSteps signals(1024);
    while (auto raw = lines.next()) {
        signals.step();
        const Span<Unit> line = exposition::strip(*raw);
        if (line.empty()) continue;
        if (exposition::starts_with(line, "# HELP")) continue;  // nothing of it is used, whatever its words
        if (exposition::starts_with(line, "# TYPE")) {
            Span<Unit> word;
            if (exposition::count_words(line, 5, 3, &word) == 4) {
                type_text = text_from(word);
                histogram = exposition::equals(word, "histogram");
            } else {
                // A type line that cannot be read leaves the samples after it untyped:
                // they are skipped rather than filed under the type before it.
                type_text = py::object();
                histogram = false;
            }
            continue;
        }
        if (line[0] == '#') continue;
        if (!type_text) continue;
        if (reader.direct) {
            if (!direct.take(line, type_text, histogram)) report_skipped(reader.call, text_from(line));
        } else {
            py::str line_text = text_from(line);
            if (!take_through_globals(reader, line_text, type_text, histogram)) report_skipped(reader.call, line_text);
        }
    }
}

py::object parse_vllm_stats(Call &call, py::handle text) {
    const ParserState &state = call.state<ParserState>();
    PageReader reader{call, state};
    reader.metric_value_class = call.global("MetricValue");
    reader.histogram_class = call.global("Histogram");
    reader.model_metrics_class = call.global("ModelMetrics");
    reader.parse_line = call.global("parse_vllm_line");
    py::object stats_class = call.global("VLLMStats");
    reader.direct = reader.metric_value_class.is(state.metric_value) &&
                    reader.histogram_class.is(state.histogram) &&
                    reader.model_metrics_class.is(state.model_metrics) && stats_class.is(state.vllm_stats) &&
                    reader.parse_line.is(state.parse_line) &&
                    unchanged(state.metric_value.ptr(), state.metric_value_version) &&
                    unchanged(state.histogram.ptr(), state.histogram_version) &&
                    unchanged(state.model_metrics.ptr(), state.model_metrics_version) &&
                    unchanged(state.vllm_stats.ptr(), state.vllm_stats_version);
    reader.stats = qv::steal(PyObject_CallNoArgs(stats_class.ptr()));
    reader.models = qv::get_attr(reader.stats, QV_NAME("models"));
    with_units(text.ptr(), [&](auto units) { read_page(reader, units); });
    reader.file_histograms();
    return reader.stats;
}

// ---------------------------------------------------------------------------
// Main program

// Reads "paste.txt" from the working directory and prints its records as JSON
// text, written as the standard output can take it: a model name or label of
// the page may hold letters its encoding lacks.
void run_as_main(qv::Module &m) {
    py::object path = qv::call(qv::get_attr(qv::steal(PyImport_ImportModule("pathlib")), QV_NAME("Path")),
                               py::str("paste.txt"));
    py::object stats = qv::call(m.global("parse_vllm_stats"), qv::call_method(path, QV_NAME("read_text")));
    py::object json = qv::call_method_kw(stats, QV_NAME("model_dump_json"), QV_KEYWORDS("indent"), py::int_(2));
    qv::print_line(m, json);
}

}  // namespace

QV_MODULE(parser) {
    m.doc("The serving engine's metrics text as typed per-model records.\n"
          "\n"
          "parse_vllm_stats reads a metrics page into VLLMStats, whose ModelMetrics hold\n"
          "MetricValue and Histogram records per model; a sample line that cannot be read\n"
          "is reported and skipped. Run as the main program, it parses paste.txt in the\n"
          "working directory and prints the records as JSON.");
    ParserState &state = m.state<ParserState>();
    state.absent = qv::call(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    m.from("typing", {"Dict", "Union", "ClassVar", "Callable"});
    m.from("pydantic", {"BaseModel", "Field", "model_serializer"});
    py::object base_model = m.global("BaseModel");
    py::object field = m.global("Field");

    py::dict metric_value_fields;
    metric_value_fields["value"] = "float";
    py::object metric_value = m.class_("MetricValue", py::make_tuple(base_model))
                                  .doc("Single metric value.")
                                  .attr("__annotations__", metric_value_fields)
                                  .build();

    py::dict histogram_fields;
    histogram_fields["buckets"] = "Dict[Union[float, str], float]";
    histogram_fields["sum"] = "float";
    histogram_fields["count"] = "float";
    auto histogram_builder = m.class_("Histogram", py::make_tuple(base_model));
    histogram_builder.doc("Histogram with buckets, sum and count.").attr("__annotations__", histogram_fields);
    py::object serializer = qv::make_function({"serialize_model(self) -> dict", histogram_serialize_model,
                                               "Custom serializer to handle infinity values.", "Histogram"},
                                              m.globals());
    histogram_builder.attr("serialize_model", m.global("model_serializer")(serializer));
    py::object histogram = histogram_builder.build();

    py::dict model_metrics_fields;
    model_metrics_fields["metrics"] = "Dict[str, Dict[str, Union[MetricValue, Histogram]]]";
    model_metrics_fields["add_metric"] = "ClassVar[Callable]";
    py::object model_metrics =
        m.class_("ModelMetrics", py::make_tuple(base_model))
            .doc("Container for metrics specific to a model.")
            .attr("__annotations__", model_metrics_fields)
            .attr("metrics", field(py::arg("default_factory") = py::module_::import("builtins").attr("dict")))
            .method("add_metric(self, metric_type: str, name: str, value: Union[MetricValue, Histogram])",
                    model_metrics_add_metric, "Add a metric of any type to the appropriate category.")
            .build();

    py::dict stats_fields;
    stats_fields["models"] = "Dict[str, ModelMetrics]";
    py::object vllm_stats =
        m.class_("VLLMStats", py::make_tuple(base_model))
            .doc("Container for vLLM metrics organized by model name.")
            .attr("__annotations__", stats_fields)
            .attr("models", field(py::arg("default_factory") = py::module_::import("builtins").attr("dict")))
            .build();

    py::object parse_line = m.def("parse_vllm_line(line: str) -> tuple[str, float, Dict[str, str]]",
                                  parse_vllm_line, "Parse a single vLLM metric line.");
    m.def("parse_vllm_stats(text: str) -> VLLMStats", parse_vllm_stats,
          "Parse vLLM stats text into structured format.");

    state.metric_value = metric_value;
    state.histogram = histogram;
    state.model_metrics = model_metrics;
    state.vllm_stats = vllm_stats;
    state.parse_line = parse_line;
    state.metric_value_version = version_tag(metric_value.ptr());
    state.histogram_version = version_tag(histogram.ptr());
    state.model_metrics_version = version_tag(model_metrics.ptr());
    state.vllm_stats_version = version_tag(vllm_stats.ptr());

    if (m.is_main()) run_as_main(m);
}
