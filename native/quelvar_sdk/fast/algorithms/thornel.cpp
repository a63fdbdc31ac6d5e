// quelvar_sdk.fast.algorithms.thornel: an isolation forest on NumPy arrays with
// a dictionary form, so a fitted forest can be stored as JSON text and reloaded.
//
// The state a caller sees and may change is ordinary Python: `trees` is a list
// of `IsolationTreeNode` objects. The native paths reproduce the Python forest node
// for node: `fit` replays the legacy generator's draws in C++ and partitions row
// indices instead of copying rows, and `decision_function` walks flattened trees
// over blocks of rows with the GIL released, on threads started for the call
// (qv/threads.hpp), so a fork at any moment leaves no pool behind and Ctrl-C
// stops the walk within a fifth of a second. The flattened trees are a cache
// (forest_scoring_cache.hpp), checked against the node objects at every
// scoring call; flattening reads only nodes whose fields come straight from
// their dicts, so no caller code runs while a tree is read. Recursion over a
// caller's nodes or mappings counts against the interpreter's recursion limit.
#include "qv/binding.hpp"
#include "qv/console.hpp"
#include "qv/threads.hpp"

#include "forest_scoring_cache.hpp"
#include "numpy_buffer_view.hpp"
#include "numpy_legacy_generator.hpp"
#include "sizes.hpp"
#include "thornel_forest.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <omp.h>

namespace {

namespace py = pybind11;
using qv::Call;
using quelvar::numpy_buffer::Buffer;
namespace numpy_legacy_generator = quelvar::numpy_legacy_generator;
namespace sizes = quelvar::sizes;
using quelvar::numpy_buffer::ElementType;
using namespace quelvar::thornel;

// ---------------------------------------------------------------------------
// What a native path must find unchanged

/// What one copy of the module keeps (the imported module, and "__main__" when
/// the launcher runs it): its own objects as defined, so that a native path can
/// tell an override or a replaced global from the original, NumPy's handles,
/// and the scoring caches of its forests.
struct ThornelState {
    py::object node_class;            ///< `IsolationTreeNode` as defined
    py::object node_init;             ///< its `__init__`
    py::object sample_feature_range;  ///< `IsolationForest._sample_feature_range`
    py::object build_tree;            ///< `IsolationForest._build_tree`
    py::object compute_path_length;   ///< `IsolationForest._compute_path_length`
    py::object average_path_length;   ///< the function inside the static method
    py::object numpy_log;             ///< `numpy.log` at import, which the per-leaf values assume
    py::object numpy_euler_gamma;     ///< `numpy.euler_gamma` at import
    py::object drop_cache;            ///< weak-reference callback that retires a forest's cache
    py::object empty_tuple;           ///< the arguments of a node made without its constructor
    py::object template_fields;       ///< a node's fields dict, all None, copied for each new node
    quelvar::numpy_buffer::NumpyHandles numpy;  ///< NumPy's objects
    ScoringCaches caches;             ///< the forests' scoring caches
    ScoringCounts counts;             ///< how often each scoring road was taken
};

/// True when `instance.name` is the bound original method.
bool is_original_method(py::handle instance, PyObject *name, PyObject *original) {
    PyObject *found = PyObject_GetAttr(instance.ptr(), name);
    if (!found) {
        PyErr_Clear();
        return false;
    }
    bool same = PyMethod_Check(found) && PyMethod_GET_FUNCTION(found) == original &&
                PyMethod_GET_SELF(found) == instance.ptr();
    Py_DECREF(found);
    return same;
}

/// True when `instance.name` is the original static method's function.
bool is_original_static(py::handle instance, PyObject *name, PyObject *original) {
    PyObject *found = PyObject_GetAttr(instance.ptr(), name);
    if (!found) {
        PyErr_Clear();
        return false;
    }
    bool same = found == original;
    Py_DECREF(found);
    return same;
}

bool numpy_is_original(Call &call) {
    return call.global(QV_NAME("np")).ptr() == call.state<ThornelState>().numpy.module.ptr();
}

// ---------------------------------------------------------------------------
// Rows as a native view

/// A matrix the native paths can read: an exact two-dimensional ndarray of
/// native float32 or float64 with fewer than 2**32 rows.
struct Rows {
    Buffer buffer;                       ///< keeps the view alive
    ElementType type = ElementType::unsupported;  ///< element type, or unsupported
    MatrixView<float> as_float32;        ///< valid when `type` is float32
    MatrixView<double> as_float64;       ///< valid when `type` is float64

    bool open(const quelvar::numpy_buffer::NumpyHandles &numpy, py::handle object) {
        if (!numpy.is_exact_ndarray(object) || !buffer.acquire(object)) return false;
        const Py_buffer &view = buffer.view();
        if (view.ndim != 2 || static_cast<unsigned long long>(view.shape[0]) >= 0xffffffffULL) return false;
        type = buffer.element_type();
        auto fill = [&](auto &matrix) {
            matrix.data = static_cast<const char *>(view.buf);
            matrix.rows = static_cast<std::size_t>(view.shape[0]);
            matrix.columns = static_cast<std::size_t>(view.shape[1]);
            matrix.row_stride = view.strides[0];
            matrix.column_stride = view.strides[1];
        };
        if (type == ElementType::float32) fill(as_float32);
        if (type == ElementType::float64) fill(as_float64);
        return type != ElementType::unsupported;
    }
    std::size_t rows() const { return type == ElementType::float32 ? as_float32.rows : as_float64.rows; }
    std::size_t columns() const { return type == ElementType::float32 ? as_float32.columns : as_float64.columns; }
};

// ---------------------------------------------------------------------------
// Node objects

/// Gives `node` a fresh ordinary dict holding its fields. Attribute stores on
/// such a dict go through the dict itself, which is what lets the scoring cache
/// watch nodes for changes (stores into an object's inline values are not
/// reported to dict watchers).
void install_fields(PyObject *node, PyObject *split_feature, PyObject *split_value, PyObject *size, PyObject *left,
                    PyObject *right, PyObject *height) {
    py::dict fields;
    // Attributes a subclass set before calling this constructor are kept, in
    // their order. The merge holds its own references and refuses a dict that
    // changes under it, whatever the keys' hashing runs.
    py::object existing = qv::steal(PyObject_GenericGetDict(node, nullptr));
    qv::check(PyDict_Update(fields.ptr(), existing.ptr()));
    const auto keys = field_names();
    PyObject *values[] = {split_feature, split_value, size, left, right, height};
    for (int i = 0; i < 6; ++i)
        qv::check(PyDict_SetItem(fields.ptr(), keys[i], values[i]));
    // Through the type's `__dict__` descriptor, which also retires the inline values;
    // PyObject_GenericSetDict would leave attribute lookups reading them.
    qv::check(PyObject_SetAttr(node, QV_NAME("__dict__"), fields.ptr()));
}

/// A new node of `node_class` without running a Python-level constructor; only
/// used when the class and its `__init__` are the originals, which do the same.
/// Its fields dict is copied from a template, so the keys need no hashing; it is
/// watched from the start and listed, with the node, in `made`.
py::object new_node(const ThornelState &state, PyObject *split_feature, PyObject *split_value, PyObject *size,
                    PyObject *left, PyObject *right, PyObject *height, std::vector<WatchedNode> &made) {
    auto *node_class = reinterpret_cast<PyTypeObject *>(state.node_class.ptr());
    py::object owned = qv::steal(node_class->tp_new(node_class, state.empty_tuple.ptr(), nullptr));
    PyObject *node = owned.ptr();
    py::object fields = qv::steal(PyDict_Copy(state.template_fields.ptr()));
    const auto keys = field_names();
    PyObject *values[] = {split_feature, split_value, size, left, right, height};
    for (int i = 0; i < 6; ++i)
        if (values[i] != Py_None) qv::check(PyDict_SetItem(fields.ptr(), keys[i], values[i]));
    qv::check(PyObject_SetAttr(node, QV_NAME("__dict__"), fields.ptr()));
    watch(fields.ptr());
    made.push_back({owned, fields});
    return owned;
}

/// Node objects for a flat tree, built from the last node back so that both
/// children exist before their parent. Returns the root.
py::object nodes_from_flat_tree(const ThornelState &state, const FlatTree &tree, std::vector<WatchedNode> &made) {
    std::vector<py::object> objects(tree.node_count());
    for (std::size_t i = tree.node_count(); i-- > 0;) {
        py::object size = py::int_(tree.size[i]);
        py::object height = py::int_(tree.height[i]);
        if (tree.is_leaf(i)) {
            objects[i] = new_node(state, Py_None, Py_None, size.ptr(), Py_None, Py_None, height.ptr(), made);
        } else {
            py::object feature = py::int_(tree.split_feature[i]);
            py::object value = py::float_(tree.split_value[i]);
            auto left = static_cast<std::size_t>(tree.left[i]), right = static_cast<std::size_t>(tree.right[i]);
            objects[i] = new_node(state, feature.ptr(), value.ptr(), size.ptr(), objects[left].ptr(),
                                  objects[right].ptr(), height.ptr(), made);
            objects[left] = py::object();
            objects[right] = py::object();
        }
    }
    return objects.empty() ? py::object(py::none()) : objects[0];
}

// ---------------------------------------------------------------------------
// Average path length


py::object average_path_length_of(py::handle numpy, py::handle n_samples) {
    py::object one = py::int_(1);
    if (!qv::compare(n_samples, one, Py_GT)) return py::float_(0.0);
    py::object n = py::reinterpret_borrow<py::object>(n_samples);
    py::object n_minus_one = n - one;
    py::object harmonic = qv::call_method(numpy, QV_NAME("log"), n_minus_one) + qv::get_attr(numpy, QV_NAME("euler_gamma"));
    return py::float_(2.0) * harmonic - py::float_(2.0) * n_minus_one / n;
}

py::object average_path_length(Call &call, py::handle n_samples) {
    return average_path_length_of(call.global(QV_NAME("np")), n_samples);
}

/// What a row adds at each leaf of a flat tree: the leaf's height plus c(size),
/// computed as the Python walk computes it, one call per distinct size.
std::vector<double> leaf_paths(py::handle numpy, const FlatTree &tree, std::unordered_map<std::int64_t, double> &known) {
    std::vector<double> paths(tree.node_count(), 0.0);
    for (std::size_t node = 0; node < tree.node_count(); ++node) {
        if (!tree.is_leaf(node)) continue;
        auto found = known.find(tree.size[node]);
        if (found == known.end()) {
            py::object c = average_path_length_of(numpy, py::int_(tree.size[node]));
            found = known.emplace(tree.size[node], py::float_(c).cast<double>()).first;
        }
        paths[node] = static_cast<double>(tree.height[node]) + found->second;
    }
    return paths;
}

/// The scoring form of flat trees, or nullptr when some leaf's value cannot be
/// computed: the Python walk then raises that error only if a row reaches the leaf.
PreparedForest prepare(py::handle numpy, const std::vector<FlatTree> &flat) {
    auto prepared = std::make_shared<std::vector<ScoringTree>>();
    std::unordered_map<std::int64_t, double> known;
    return qv::try_except(
        [&]() -> PreparedForest {
            for (const FlatTree &tree : flat)
                prepared->push_back(prepare_scoring_tree(tree, leaf_paths(numpy, tree, known)));
            return prepared;
        },
        [](const py::error_already_set &) -> PreparedForest { return nullptr; });
}

// ---------------------------------------------------------------------------
// Native scoring

/// Adds every prepared tree's path lengths to `sums`, one row block per task,
/// trees in order within each row, so the sums equal the Python loop's.
void score(const std::vector<ScoringTree> &trees, const Rows &rows, double *sums) {
    const std::size_t count = rows.rows();
    // About 25,600 walks of a row through a tree per task, a few milliseconds
    // at most, so the signals are looked at often whatever the forest's size.
    const std::size_t rows_per_task =
        std::max(rows_in_step, std::min<std::size_t>(256, 25600 / std::max<std::size_t>(trees.size(), 1)));
    const std::size_t tasks = (count + rows_per_task - 1) / rows_per_task;
    // Small inputs stay on this thread: starting threads, on a busy machine
    // above all, costs more than a millisecond of scoring saves. Otherwise as
    // many as OpenMP's setting allows, read only: no OpenMP team is started.
    const bool parallel = count * trees.size() >= 200000 && tasks > 1;
    const std::size_t threads = parallel ? static_cast<std::size_t>(std::max(1, omp_get_max_threads())) : 1;
    qv::run_tasks(tasks, threads, [&](std::size_t task) {
        const std::size_t begin = task * rows_per_task, end = std::min(count, begin + rows_per_task);
        if (rows.type == ElementType::float32) add_path_lengths(trees, rows.as_float32, begin, end, sums);
        else add_path_lengths(trees, rows.as_float64, begin, end, sums);
    });
}

/// True when the native walk reads only existing columns and, on float32 rows,
/// compares without the overflowing casts NumPy warns about.
bool features_fit(const std::vector<ScoringTree> &trees, const Rows &rows) {
    for (const ScoringTree &tree : trees) {
        if (tree.largest_feature >= static_cast<std::int64_t>(rows.columns())) return false;
        if (rows.type == ElementType::float32 && tree.split_beyond_float32) return false;
    }
    return true;
}

/// A float64 array of zeros with one entry per row, and its data.
py::object zeros(py::handle numpy, std::size_t count, double *&data) {
    py::object array = qv::call_method(numpy, QV_NAME("zeros"), py::int_(count));
    Buffer buffer;
    if (!buffer.acquire(array, true)) throw py::error_already_set();
    data = static_cast<double *>(buffer.view().buf);
    return array;
}

/// Path-length sums of prepared trees, as a new float64 array, or None when
/// the trees read columns the rows lack.
py::object scored(py::handle numpy, const PreparedForest &prepared, const Rows &rows) {
    if (!features_fit(*prepared, rows)) return py::none();
    double *sums;
    py::object result = zeros(numpy, rows.rows(), sums);
    score(*prepared, rows, sums);
    return result;
}

/// NumPy's `log` and `euler_gamma` when they are the ones NumPy was imported
/// with, which the native per-leaf values assume; false otherwise.
bool numpy_functions_are_original(const ThornelState &original, py::handle numpy, py::object &log, py::object &gamma) {
    log = py::reinterpret_steal<py::object>(PyObject_GetAttr(numpy.ptr(), QV_NAME("log")));
    gamma = py::reinterpret_steal<py::object>(PyObject_GetAttr(numpy.ptr(), QV_NAME("euler_gamma")));
    if (!log || !gamma) {
        PyErr_Clear();
        return false;
    }
    return log.ptr() == original.numpy_log.ptr() && gamma.ptr() == original.numpy_euler_gamma.ptr();
}

/// Path-length sums natively, or None when the native walk does not apply.
py::object summed_path_lengths_natively(Call &call, py::handle self, py::handle X, py::handle trees) {
    const ThornelState &original = call.state<ThornelState>();
    if (!numpy_is_original(call) || !PyList_CheckExact(trees.ptr())) return py::none();
    if (!is_original_method(self, QV_NAME("_compute_path_length"), original.compute_path_length.ptr()) ||
        !is_original_static(self, QV_NAME("_average_path_length"), original.average_path_length.ptr()))
        return py::none();
    py::object numpy = call.global(QV_NAME("np"));
    py::object log, gamma;
    if (!numpy_functions_are_original(original, numpy, log, gamma)) return py::none();
    auto *node_class = reinterpret_cast<PyTypeObject *>(original.node_class.ptr());
    if (!fields_come_from_instance_dicts(node_class)) return py::none();
    Rows rows;
    if (!rows.open(original.numpy, X)) return py::none();

    ThornelState &state = call.state<ThornelState>();
    std::shared_ptr<ScoringCache> cache = valid_cache(state.caches, self, trees, log, gamma);
    if (cache) {
        if (!cache->prepared) cache->prepared = prepare(numpy, cache->flat);
        PreparedForest prepared = cache->prepared;  // stays alive while the GIL is released
        if (!prepared) return py::none();
        py::object result = scored(numpy, prepared, rows);
        if (!result.is_none()) ++state.counts.cached;
        return result;
    }

    // The roots as the list holds them now, held: nothing read below runs code
    // of the caller's, and the list is compared item by item at every use.
    const std::uint64_t epoch = node_change_epoch;
    const Py_ssize_t count = PyList_GET_SIZE(trees.ptr());
    std::vector<py::object> roots;
    roots.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) roots.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(trees.ptr(), i)));
    std::vector<FlatTree> flat(roots.size());
    std::vector<WatchedNode> nodes;
    bool watchable = true;
    for (std::size_t i = 0; i < roots.size(); ++i)
        if (!flatten_tree(roots[i].ptr(), node_class, flat[i], nodes, watchable)) return py::none();
    // Watched before the per-leaf values are computed: that computation makes
    // Python objects, so a collection and a finaliser of the caller's may run.
    if (watchable)
        for (const WatchedNode &watched : nodes) watch(watched.dict.ptr());
    PreparedForest prepared = prepare(numpy, flat);
    if (!prepared) return py::none();
    if (watchable && epoch == node_change_epoch) {
        cache = remember_cache(state.caches, self, original.drop_cache, trees, std::move(roots), std::move(flat), std::move(nodes),
                               epoch, node_class, log, gamma);
        if (cache) cache->prepared = prepared;
    }
    py::object result = scored(numpy, prepared, rows);
    if (!result.is_none()) ++state.counts.flattened;
    return result;
}

// ---------------------------------------------------------------------------
// IsolationTreeNode

py::object node_init(Call &, py::handle self, py::handle split_feature, py::handle split_value, py::handle size,
                     py::handle left, py::handle right, py::handle height) {
    install_fields(self.ptr(), split_feature.ptr(), split_value.ptr(), size.ptr(), left.ptr(), right.ptr(),
                   height.ptr());
    return py::none();
}

/// `node.to_dict()` of a child, or None for no child.
py::object child_to_dict(py::handle child) {
    return child.is_none() ? py::object(py::none()) : qv::call_method(child, QV_NAME("to_dict"));
}

py::object node_to_dict(Call &, py::handle self) {
    qv::RecursionGuard level(" while converting a node to a dictionary");
    py::dict mapping;
    qv::set_item(mapping, QV_NAME("split_feature"), qv::get_attr(self, QV_NAME("split_feature")));
    qv::set_item(mapping, QV_NAME("split_value"), qv::get_attr(self, QV_NAME("split_value")));
    qv::set_item(mapping, QV_NAME("size"), qv::get_attr(self, QV_NAME("size")));
    qv::set_item(mapping, QV_NAME("height"), qv::get_attr(self, QV_NAME("height")));
    qv::set_item(mapping, QV_NAME("left"), child_to_dict(qv::get_attr(self, QV_NAME("left"))));
    qv::set_item(mapping, QV_NAME("right"), child_to_dict(qv::get_attr(self, QV_NAME("right"))));
    return mapping;
}

py::object node_from_dict(Call &, py::handle cls, py::handle node_dict) {
    qv::RecursionGuard level(" while making a node from a dictionary");
    py::object split_feature = qv::get_item(node_dict, QV_NAME("split_feature"));
    py::object split_value = qv::get_item(node_dict, QV_NAME("split_value"));
    py::object size = qv::get_item(node_dict, QV_NAME("size"));
    py::object height = qv::get_item(node_dict, QV_NAME("height"));
    py::object node = qv::call_kw(cls, QV_KEYWORDS("split_feature", "split_value", "size", "height"), split_feature,
                                  split_value, size, height);
    py::object left = qv::call_method(node_dict, QV_NAME("get"), QV_NAME("left"));
    if (qv::truth(left)) qv::set_attr(node, QV_NAME("left"), qv::call_method(cls, QV_NAME("from_dict"), left));
    py::object right = qv::call_method(node_dict, QV_NAME("get"), QV_NAME("right"));
    if (qv::truth(right)) qv::set_attr(node, QV_NAME("right"), qv::call_method(cls, QV_NAME("from_dict"), right));
    return node;
}

// ---------------------------------------------------------------------------
// IsolationForest

py::object forest_init(Call &, py::handle self, py::handle n_estimators, py::handle max_samples,
                       py::handle contamination, py::handle random_state) {
    self.attr("n_estimators") = n_estimators;
    self.attr("max_samples") = max_samples;
    self.attr("contamination") = contamination;
    self.attr("random_state") = random_state;
    self.attr("trees") = py::list();
    self.attr("threshold_") = py::none();
    return py::none();
}

/// `X[:, feature]`.
py::object column_of(py::handle X, py::handle feature) {
    py::tuple column_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature);
    return qv::get_item(X, column_index);
}

/// `X.shape[axis]`.
py::object extent(py::handle X, int axis) { return qv::get_item(qv::get_attr(X, QV_NAME("shape")), py::int_(axis)); }

py::object sample_feature_range(Call &, py::handle /*self*/, py::handle X, py::handle rng) {
    py::object n_features = extent(X, 1);
    py::object feature = qv::call_method(rng, QV_NAME("randint"), py::int_(0), n_features);
    py::object x_max = qv::call_method(column_of(X, feature), QV_NAME("max"));
    py::object x_min = qv::call_method(column_of(X, feature), QV_NAME("min"));
    return py::make_tuple(feature, x_max, x_min);
}

py::object build_tree_method(Call &call, py::handle self, py::handle X, py::handle height, py::handle max_height,
                             py::handle rng) {
    qv::RecursionGuard level(" while building a tree");
    qv::check(PyErr_CheckSignals());
    py::object node_class = call.global(QV_NAME("IsolationTreeNode"));
    py::object n_samples = extent(X, 0);
    auto leaf = [&] { return qv::call_kw(node_class, QV_KEYWORDS("size", "height"), n_samples, height); };
    if (qv::compare(height, max_height, Py_GE) || qv::compare(n_samples, py::int_(1), Py_LE)) return leaf();
    // `feature, x_max, x_min = self._sample_feature_range(X, rng)`
    std::vector<py::object> drawn = qv::unpack(qv::call_method(self, QV_NAME("_sample_feature_range"), X, rng), 3);
    py::object feature = drawn[0], x_max = drawn[1], x_min = drawn[2];
    if (qv::compare(x_max, x_min, Py_EQ)) return leaf();
    py::object split_value = qv::call_method(rng, QV_NAME("uniform"), x_min, x_max);
    py::object column = column_of(X, feature);
    py::object mask = qv::rich_compare(column, split_value, Py_LT);
    py::object X_left = qv::get_item(X, mask);
    py::object X_right = qv::get_item(X, qv::steal(PyNumber_Invert(mask.ptr())));
    if (qv::length(X_left) == 0 || qv::length(X_right) == 0) return leaf();
    py::object next_height = py::reinterpret_borrow<py::object>(height) + py::int_(1);
    py::object left = qv::call_method(self, QV_NAME("_build_tree"), X_left, next_height, max_height, rng);
    py::object right = qv::call_method(self, QV_NAME("_build_tree"), X_right, next_height, max_height, rng);
    return qv::call_kw(node_class, QV_KEYWORDS("split_feature", "split_value", "size", "left", "right", "height"),
                       feature, split_value, n_samples, left, right, height);
}

/// Steps of one row's walk after which the walk looks out for a cycle.
constexpr std::size_t cycle_check_depth = 4096;

/// The Python walk of one tree, row by row, for whatever the native walk leaves alone.
py::object compute_path_length_in_python(Call &call, py::handle self, py::handle X, py::handle tree) {
    py::object numpy = call.global(QV_NAME("np"));
    const Py_ssize_t rows = py::int_(extent(X, 0)).cast<Py_ssize_t>();
    py::object paths = qv::call_method(numpy, QV_NAME("zeros"), py::int_(rows));
    py::object average = qv::get_attr(self, QV_NAME("_average_path_length"));
    for (Py_ssize_t i = 0; i < rows; ++i) {
        // The walk calls no Python code of its own, so nothing else runs the signal handlers.
        qv::check(PyErr_CheckSignals());
        py::object node = py::reinterpret_borrow<py::object>(tree);
        py::object path_length = qv::get_attr(node, QV_NAME("height"));
        // Past the depth of any real tree, the nodes a row passes are kept (so
        // no address is reused) and a node met twice ends the walk with an
        // error: the row would otherwise go round that cycle for ever.
        std::size_t steps = 0;
        std::vector<py::object> passed;
        std::unordered_set<PyObject *> passed_set;
        while (!qv::get_attr(node, QV_NAME("left")).is_none() && !qv::get_attr(node, QV_NAME("right")).is_none()) {
            if (++steps > cycle_check_depth) {
                if (!passed_set.insert(node.ptr()).second)
                    qv::raise(PyExc_ValueError,
                              "This tree holds a cycle: walking a row came back to a node it had passed, so its "
                              "path length has no end.");
                passed.push_back(node);
                qv::check(PyErr_CheckSignals());
            }
            py::object value = qv::get_item(X, py::make_tuple(i, qv::get_attr(node, QV_NAME("split_feature"))));
            py::object split = qv::get_attr(node, QV_NAME("split_value"));
            node = qv::get_attr(node, qv::compare(value, split, Py_LT) ? QV_NAME("left") : QV_NAME("right"));
            path_length = qv::get_attr(node, QV_NAME("height"));
        }
        qv::set_item(paths, py::int_(i), path_length + qv::call(average, qv::get_attr(node, QV_NAME("size"))));
    }
    return paths;
}

py::object compute_path_length(Call &call, py::handle self, py::handle X, py::handle tree) {
    const ThornelState &original = call.state<ThornelState>();
    auto *node_class = reinterpret_cast<PyTypeObject *>(original.node_class.ptr());
    Rows rows;
    py::object numpy = call.global(QV_NAME("np"));
    py::object log, gamma;
    if (numpy_is_original(call) && is_original_static(self, QV_NAME("_average_path_length"), original.average_path_length.ptr()) &&
        numpy_functions_are_original(original, numpy, log, gamma) && fields_come_from_instance_dicts(node_class) &&
        rows.open(original.numpy, X)) {
        std::vector<FlatTree> flat(1);
        std::vector<WatchedNode> nodes;
        bool watchable = true;
        if (flatten_tree(tree.ptr(), node_class, flat[0], nodes, watchable)) {
            PreparedForest prepared = prepare(numpy, flat);
            if (prepared) {
                py::object result = scored(numpy, prepared, rows);
                if (!result.is_none()) return result;
            }
        }
    }
    return compute_path_length_in_python(call, self, X, tree);
}

/// Hands finished flat trees from the builder thread to the thread that makes
/// node objects, in build order.
class TreeConveyor {
public:
    void put(FlatTree tree) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(std::move(tree));
        changed_.notify_one();
    }
    void finish(BuildOutcome outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
        finished_ = true;
        changed_.notify_one();
    }
    /// Waits, without the GIL, for the next tree; false once all are taken.
    /// A signal handler that raises meanwhile ends the wait with its error.
    bool take(FlatTree &tree) {
        bool taken = false, interrupted = false;
        {
            qv::SignalWatch watch;
            std::unique_lock<std::mutex> lock(mutex_);
            interrupted = !watch.wait(changed_, lock, [&] { return !ready_.empty() || finished_; });
            if (!interrupted && !ready_.empty()) {
                tree = std::move(ready_.front());
                ready_.pop_front();
                taken = true;
            }
        }
        if (interrupted) throw py::error_already_set();
        return taken;
    }
    void stop() { stop_requested_ = true; }
    bool stopped() const { return stop_requested_; }
    BuildOutcome outcome() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FlatTree> ready_;
    bool finished_ = false;
    BuildOutcome outcome_ = BuildOutcome::complete;
    std::atomic<bool> stop_requested_{false};
};

/// A fit built natively: one thread replays the draws and builds flat trees,
/// started before the old trees are let go (their release then overlaps the
/// first builds), while the calling thread turns each finished tree into node
/// objects, which needs the GIL. The builder never takes the GIL; however the
/// fit ends, it is stopped and joined. When the system refuses the thread, the
/// calling thread builds each tree itself.
class NativeFit {
public:
    NativeFit(std::size_t count, std::size_t draw, std::int64_t max_height,
              const numpy_legacy_generator::MT19937 &generator, std::unique_ptr<Rows> rows)
        : count_(count), draw_(draw), max_height_(max_height), generator_(generator), rows_(std::move(rows)) {
        builder_ = qv::start_thread([this] { build(); });
    }
    NativeFit(const NativeFit &) = delete;
    NativeFit &operator=(const NativeFit &) = delete;
    ~NativeFit() {
        conveyor_.stop();
        // The builder never takes the GIL, so joining while holding it is safe.
        if (builder_.joinable()) builder_.join();
    }

    /// Makes the node objects of every tree into `trees`, in build order.
    ///
    /// The new nodes' dicts are watched from the moment each node is made, and
    /// the cache is dated from before the first one: whatever another thread
    /// does to the list or the nodes while the GIL is free here, the cache
    /// either still describes the node objects in the list at its first use or
    /// is found stale.
    void finish(Call &call, py::handle self, py::handle trees) {
        ThornelState &state = call.state<ThornelState>();
        auto *node_class = reinterpret_cast<PyTypeObject *>(state.node_class.ptr());
        std::vector<FlatTree> flat;
        flat.reserve(std::min<std::size_t>(count_, 4096));
        std::vector<py::object> roots;
        roots.reserve(std::min<std::size_t>(count_, 4096));
        std::vector<WatchedNode> made;
        const std::uint64_t epoch = node_change_epoch;
        const bool building_here = !builder_.joinable();
        std::vector<std::uint32_t> order;
        BuildOutcome outcome = BuildOutcome::complete;
        FlatTree tree;
        for (std::size_t t = 0;; ++t) {
            if (building_here) {
                if (t == count_ || outcome != BuildOutcome::complete) break;
                tree = FlatTree{};
                {
                    py::gil_scoped_release unlocked;
                    outcome = build_one(order, tree);
                }
                if (outcome != BuildOutcome::complete) break;
            } else if (!conveyor_.take(tree)) {
                outcome = conveyor_.outcome();
                break;
            }
            py::object root = nodes_from_flat_tree(state, tree, made);
            qv::check(PyList_Append(trees.ptr(), root.ptr()));
            roots.push_back(std::move(root));
            flat.push_back(std::move(tree));
            // Making nodes calls no Python code, so nothing else runs the signal handlers.
            qv::check(PyErr_CheckSignals());
        }
        if (outcome == BuildOutcome::range_not_finite) qv::raise(PyExc_OverflowError, "Range exceeds valid bounds");
        if (outcome == BuildOutcome::out_of_memory) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        py::object log, gamma;
        if (numpy_functions_are_original(state, call.global("np"), log, gamma))
            remember_cache(state.caches, self, state.drop_cache, trees, std::move(roots), std::move(flat), std::move(made), epoch,
                           node_class, log, gamma);
    }

private:
    /// The next tree of the fit, its rows drawn as NumPy would draw them.
    BuildOutcome build_one(std::vector<std::uint32_t> &order, FlatTree &tree) {
        const Rows &rows = *rows_;
        numpy_legacy_generator::permutation_head(generator_, rows.rows(), draw_, order);
        return rows.type == ElementType::float32
            ? build_tree(rows.as_float32, order.data(), draw_, max_height_, generator_, tree)
            : build_tree(rows.as_float64, order.data(), draw_, max_height_, generator_, tree);
    }

    /// The builder thread's work; it catches what it throws (qv::start_thread).
    void build() {
        BuildOutcome outcome = BuildOutcome::complete;
        try {
            std::vector<std::uint32_t> order;
            for (std::size_t t = 0; t < count_ && outcome == BuildOutcome::complete; ++t) {
                if (conveyor_.stopped()) break;
                FlatTree tree;
                outcome = build_one(order, tree);
                if (outcome == BuildOutcome::complete) conveyor_.put(std::move(tree));
            }
        } catch (...) {
            outcome = BuildOutcome::out_of_memory;
        }
        conveyor_.finish(outcome);
    }

    std::size_t count_;              ///< trees to build
    std::size_t draw_;               ///< rows drawn per tree
    std::int64_t max_height_;        ///< the height limit
    numpy_legacy_generator::MT19937 generator_;  ///< the fit's generator, advanced by the builder
    std::unique_ptr<Rows> rows_;     ///< the rows, held open for the builder
    TreeConveyor conveyor_;          ///< finished trees, in build order
    std::thread builder_;            ///< started last, once everything it reads is in place; empty if refused
};

/// Starts building the forest natively when nothing the Python builder would
/// call has been replaced and the rows are a plain float32 or float64 matrix;
/// nullptr, having drawn nothing, when it cannot.
std::unique_ptr<NativeFit> start_native_fit(Call &call, py::handle self, py::handle X, py::handle rng,
                                            py::handle draw_object, py::handle max_height_object) {
    const ThornelState &original = call.state<ThornelState>();
    if (!numpy_is_original(call) || call.global(QV_NAME("IsolationTreeNode")).ptr() != original.node_class.ptr()) return nullptr;
    if (!is_original_method(self, QV_NAME("_build_tree"), original.build_tree.ptr()) ||
        !is_original_method(self, QV_NAME("_sample_feature_range"), original.sample_feature_range.ptr()))
        return nullptr;
    py::object init = original.node_class.attr(QV_NAME("__init__"));
    if (init.ptr() != original.node_init.ptr()) return nullptr;
    if (Py_TYPE(rng.ptr()) != reinterpret_cast<PyTypeObject *>(original.numpy.random_state.ptr())) return nullptr;
    py::object bit_generator = rng.attr(QV_NAME("_bit_generator"));
    if (Py_TYPE(bit_generator.ptr()) != reinterpret_cast<PyTypeObject *>(original.numpy.mt19937.ptr())) return nullptr;
    std::int64_t tree_count, draw, max_height;
    py::object n_estimators = self.attr("n_estimators");
    py::object draw_index = py::reinterpret_steal<py::object>(PyNumber_Index(draw_object.ptr()));
    if (!draw_index) {
        PyErr_Clear();
        return nullptr;
    }
    if (!exact_int64(n_estimators.ptr(), tree_count) || !exact_int64(draw_index.ptr(), draw) ||
        !exact_int64(max_height_object.ptr(), max_height))
        return nullptr;
    auto rows = std::make_unique<Rows>();
    if (!rows->open(original.numpy, X)) return nullptr;
    // What the Python path reports for these (too large a draw, no columns) it reports itself.
    if (draw < 0 || static_cast<std::size_t>(draw) > rows->rows() || rows->columns() == 0) return nullptr;

    // The generator was made for this fit alone, so nothing else draws from it meanwhile.
    py::object state = rng.attr("get_state")();
    numpy_legacy_generator::MT19937 generator;
    {
        Buffer key;
        if (!key.acquire(state[py::int_(1)]) || key.view().len != sizeof(generator.key)) return nullptr;
        generator.load(static_cast<const std::uint32_t *>(key.view().buf), py::int_(state[py::int_(2)]).cast<int>());
    }
    const auto count = tree_count > 0 ? static_cast<std::size_t>(tree_count) : 0;
    return std::make_unique<NativeFit>(count, static_cast<std::size_t>(draw), max_height, generator, std::move(rows));
}

/// True when storing the forest's `trees` and `max_samples_` runs no code of the
/// caller's (no `__setattr__` of its own, no descriptor for either name), so the
/// native build may start before them.
bool plain_attribute_stores(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    return !_PyType_Lookup(type, QV_NAME("trees")) && !_PyType_Lookup(type, QV_NAME("max_samples_"));
}

/// Every tree holds at least one node object and its dict: an integer tree
/// count that no memory could hold is refused before the trees are replaced or
/// anything is drawn, instead of building trees until memory runs out.
void refuse_impossible_tree_count(py::handle n_estimators) {
    constexpr std::size_t smallest_tree_bytes = 128;
    if (!PyLong_Check(n_estimators.ptr())) return;  // `range` takes or refuses anything else
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(n_estimators.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && count <= 0)) return;
    if (overflow > 0 || !sizes::fits_in_memory(static_cast<std::size_t>(count), smallest_tree_bytes)) {
        PyErr_Format(PyExc_MemoryError, "n_estimators=%R trees would not fit in memory", n_estimators.ptr());
        throw py::error_already_set();
    }
}

py::object fit(Call &call, py::handle self, py::handle X) {
    py::object numpy = call.global("np");
    py::object rng = numpy.attr("random").attr("RandomState")(self.attr("random_state"));
    py::object n_samples = X.attr("shape")[py::int_(0)];
    py::object max_samples = self.attr("max_samples");
    const bool share_of_rows = PyFloat_Check(max_samples.ptr());
    py::object draw = share_of_rows ? py::object(py::int_(max_samples * n_samples))
                                    : call.global("min")(max_samples, n_samples);
    py::object max_height = py::int_(numpy.attr("ceil")(numpy.attr("log2")(draw)));
    refuse_impossible_tree_count(py::object(self.attr("n_estimators")));

    // The native build starts first where replacing the trees runs no code of
    // the caller's, so that letting the old trees go overlaps the first builds.
    std::unique_ptr<NativeFit> native;
    const bool start_early = plain_attribute_stores(self);
    if (start_early) native = start_native_fit(call, self, X, rng, draw, max_height);

    forget_cache(call.state<ThornelState>().caches, self.ptr());
    py::list trees;
    self.attr("trees") = trees;
    // A share of the rows is only known as a row count here; scoring needs it.
    if (share_of_rows) self.attr("max_samples_") = draw;

    if (!start_early) native = start_native_fit(call, self, X, rng, draw, max_height);
    if (native) {
        native->finish(call, self, trees);
        return py::reinterpret_borrow<py::object>(self);
    }
    py::object tree_range = call.global("range")(self.attr("n_estimators"));
    for (py::handle unused : tree_range) {
        (void)unused;
        py::object sample_idx = qv::call_method_kw(rng, QV_NAME("choice"), QV_KEYWORDS("replace"), n_samples, draw, Py_False);
        py::object X_sample = qv::get_item(X, sample_idx);
        py::object tree = qv::call_method(self, QV_NAME("_build_tree"), X_sample, py::int_(0), max_height, rng);
        qv::check(PyList_Append(trees.ptr(), tree.ptr()));
    }
    return py::reinterpret_borrow<py::object>(self);
}

/// The normaliser c(max_samples); for a share of the rows, c of the row count
/// the last fit drew.
py::object normaliser(py::handle self) {
    py::object max_samples = qv::get_attr(self, QV_NAME("max_samples"));
    if (!PyFloat_Check(max_samples.ptr())) return qv::call_method(self, QV_NAME("_average_path_length"), max_samples);
    py::object drawn = py::getattr(self, "max_samples_", py::none());
    if (drawn.is_none())
        qv::raise(PyExc_ValueError,
                  "This forest's max_samples is a share of the rows and the number of rows drawn per tree is "
                  "unknown; fit it again before scoring.");
    return qv::call_method(self, QV_NAME("_average_path_length"), drawn);
}

py::object decision_function(Call &call, py::handle self, py::handle X) {
    if (!qv::truth(qv::get_attr(self, QV_NAME("trees")))) qv::raise(PyExc_ValueError, "Call fit() before decision_function()");
    py::object numpy = call.global(QV_NAME("np"));
    py::object trees = qv::get_attr(self, QV_NAME("trees"));
    py::object scores = summed_path_lengths_natively(call, self, X, trees);
    if (scores.is_none()) {
        ++call.state<ThornelState>().counts.python;
        scores = qv::call_method(numpy, QV_NAME("zeros"), extent(X, 0));
        // Through the list's own iterator, which re-reads its length at every
        // step, as `for tree in self.trees` does while the walk runs caller code.
        for (py::handle tree : trees) {
            py::object paths = qv::call_method(self, QV_NAME("_compute_path_length"), X, tree);
            scores = qv::steal(PyNumber_InPlaceAdd(scores.ptr(), paths.ptr()));
        }
    }
    py::object tree_count = py::int_(qv::length(qv::get_attr(self, QV_NAME("trees"))));
    scores = qv::steal(PyNumber_InPlaceTrueDivide(scores.ptr(), tree_count.ptr()));
    scores = qv::steal(PyNumber_InPlaceTrueDivide(scores.ptr(), normaliser(self).ptr()));
    return qv::steal(PyNumber_Negative(scores.ptr()));
}

py::object predict(Call &call, py::handle self, py::handle X) {
    py::object numpy = call.global(QV_NAME("np"));
    py::object scores = qv::call_method(self, QV_NAME("decision_function"), X);
    if (qv::get_attr(self, QV_NAME("threshold_")).is_none()) {
        py::object share = py::float_(100.0) * (py::int_(1) - qv::get_attr(self, QV_NAME("contamination")));
        qv::set_attr(self, QV_NAME("threshold_"), qv::call_method(numpy, QV_NAME("percentile"), scores, share));
    }
    py::object at_or_below = qv::rich_compare(scores, qv::get_attr(self, QV_NAME("threshold_")), Py_LE);
    return qv::call_method(numpy, QV_NAME("where"), at_or_below, py::int_(-1), py::int_(1));
}

py::object forest_to_dict(Call &, py::handle self) {
    qv::RecursionGuard level(" while converting a forest to a dictionary");
    py::dict mapping;
    mapping["n_estimators"] = self.attr("n_estimators");
    py::object max_samples = self.attr("max_samples");
    mapping["max_samples"] = max_samples;
    mapping["contamination"] = self.attr("contamination");
    mapping["random_state"] = self.attr("random_state");
    mapping["threshold_"] = self.attr("threshold_");
    py::list trees;
    for (py::handle tree : self.attr("trees")) trees.append(qv::call_method(tree, QV_NAME("to_dict")));
    mapping["trees"] = trees;
    if (PyFloat_Check(max_samples.ptr())) mapping["max_samples_"] = py::getattr(self, "max_samples_", py::none());
    return mapping;
}

py::object forest_from_dict(Call &call, py::handle cls, py::handle model_dict) {
    qv::RecursionGuard level(" while making a forest from a dictionary");
    py::dict mapping = py::reinterpret_borrow<py::dict>(model_dict);
    py::object n_estimators = mapping[py::str("n_estimators")];
    py::object max_samples = mapping[py::str("max_samples")];
    py::object contamination = mapping[py::str("contamination")];
    py::object random_state = mapping[py::str("random_state")];
    py::object model = cls(py::arg("n_estimators") = n_estimators, py::arg("max_samples") = max_samples,
                           py::arg("contamination") = contamination, py::arg("random_state") = random_state);
    model.attr("threshold_") = mapping[py::str("threshold_")];
    py::object node_class = call.global("IsolationTreeNode");
    py::list trees;
    for (py::handle tree : mapping[py::str("trees")])
        trees.append(qv::call_method(node_class, QV_NAME("from_dict"), tree));
    model.attr("trees") = trees;
    if (PyFloat_Check(max_samples.ptr()) && mapping.contains("max_samples_"))
        model.attr("max_samples_") = mapping[py::str("max_samples_")];
    return model;
}

py::object drop_cache(Call &call, py::handle reference) {
    forget_cache_of_reference(call.state<ThornelState>().caches, reference.ptr());
    return py::none();
}

py::object scoring_counts_now(Call &call) {
    const ScoringCounts &now = call.state<ThornelState>().counts;
    py::dict counts;
    counts["cached"] = py::int_(now.cached);
    counts["flattened"] = py::int_(now.flattened);
    counts["python"] = py::int_(now.python);
    return counts;
}

// ---------------------------------------------------------------------------
// The store-and-reload demonstration, run as the main program

void store_and_reload(qv::Module &m) {
    py::object numpy = m.global("np");
    py::object json = py::module_::import("json");
    py::object builtins = py::module_::import("builtins");
    py::object generator = numpy.attr("random").attr("RandomState")(42);
    py::object inliers = generator.attr("randn")(100, 2);
    py::object outliers = generator.attr("randn")(10, 2) * py::int_(2) + py::int_(3);
    py::object X = numpy.attr("vstack")(py::make_tuple(inliers, outliers));

    py::object forest_class = m.global("IsolationForest");
    py::object forest = forest_class(py::arg("random_state") = 42);
    forest.attr("fit")(X);
    py::object labels = forest.attr("predict")(X);

    {
        py::object file = builtins.attr("open")("isolation_forest.json", "w");
        json.attr("dump")(forest.attr("to_dict")(), file);
        file.attr("close")();
    }
    py::object file = builtins.attr("open")("isolation_forest.json");
    py::object stored = json.attr("load")(file);
    file.attr("close")();
    py::object reloaded = forest_class.attr("from_dict")(stored);
    py::object reloaded_labels = reloaded.attr("predict")(X);

    const bool equal = py::bool_(numpy.attr("array_equal")(labels, reloaded_labels));
    py::object outliers_found = numpy.attr("sum")(labels.attr("__eq__")(1));
    qv::print_line(m, py::str("Outliers found: {} of {}").format(outliers_found, qv::length(X)));
    qv::print_line(m, py::str("Labels equal after store and reload: {}").format(equal));
    if (!equal) qv::raise(PyExc_AssertionError, "the reloaded forest labels the rows differently");
}

}  // namespace

QV_MODULE(thornel) {
    m.doc("An isolation forest on NumPy arrays.\n"
          "\n"
          "IsolationForest fits, scores and predicts outliers; its trees are lists of\n"
          "IsolationTreeNode objects a caller may read and change, and its dictionary\n"
          "form (to_dict, from_dict) stores a fitted forest as JSON text. Run as the\n"
          "main program, it fits a forest, writes it to isolation_forest.json in the\n"
          "working directory and reloads it from there.");
    ThornelState &state = m.state<ThornelState>();
    m.import("numpy", "np");
    state.numpy = quelvar::numpy_buffer::NumpyHandles::import();

    start_watching_node_dicts();

    py::object node_class =
        m.class_("IsolationTreeNode")
            .method("__init__(self, split_feature: Optional[int] = None, split_value: Optional[float] = None, "
                    "size: Optional[int] = None, left=None, right=None, height: int = 0)",
                    node_init)
            .method("to_dict(self) -> dict", node_to_dict, "Convert node to dictionary for serialization.")
            .class_method("from_dict(cls, node_dict: dict) -> IsolationTreeNode", node_from_dict,
                          "Create node from dictionary representation.")
            .build();

    py::object forest_class =
        m.class_("IsolationForest")
            .method("__init__(self, n_estimators: int = 100, max_samples=256, contamination: float = 0.1, "
                    "random_state: Optional[int] = None)",
                    forest_init)
            .method("_sample_feature_range(self, X, rng)", sample_feature_range,
                    "Sample a random feature and its split range.")
            .method("_build_tree(self, X, height: int, max_height: int, rng) -> IsolationTreeNode", build_tree_method,
                    "Recursively build an isolation tree.")
            .method("_compute_path_length(self, X, tree: IsolationTreeNode)", compute_path_length,
                    "Compute the path length for samples in X.")
            .static_method("_average_path_length(n_samples: int) -> float", average_path_length,
                           "Compute average path length in a tree.")
            .method("fit(self, X) -> IsolationForest", fit, "Fit the isolation forest using X as training data.")
            .method("decision_function(self, X)", decision_function, "Calculate anomaly score for each sample in X.")
            .method("predict(self, X)", predict, "Predict if a particular sample is an outlier or not.")
            .method("to_dict(self) -> dict", forest_to_dict, "Convert model to dictionary for serialization.")
            .class_method("from_dict(cls, model_dict: dict) -> IsolationForest", forest_from_dict,
                          "Create model from dictionary representation.")
            .build();

    auto function_in = [](py::handle cls, const char *name) {
        return py::object(py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[name]);
    };
    state.node_class = node_class;
    state.node_init = function_in(node_class, "__init__");
    state.sample_feature_range = function_in(forest_class, "_sample_feature_range");
    state.build_tree = function_in(forest_class, "_build_tree");
    state.compute_path_length = function_in(forest_class, "_compute_path_length");
    state.average_path_length = function_in(forest_class, "_average_path_length").attr("__func__");
    state.numpy_log = m.global("np").attr("log");
    state.numpy_euler_gamma = m.global("np").attr("euler_gamma");
    state.drop_cache = qv::make_function({"_drop_scoring_cache(reference)", drop_cache, nullptr, nullptr}, m.globals());
    state.empty_tuple = py::tuple();
    state.template_fields = py::dict();
    for (PyObject *key : field_names())
        qv::check(PyDict_SetItem(state.template_fields.ptr(), key, Py_None));

    m.def("_scoring_counts() -> dict", scoring_counts_now,
          "How many scorings took the cached native walk, a native walk over trees flattened for the call, and "
          "the Python walk, since this module was loaded.");

    if (m.is_main()) store_and_reload(m);
}
