// The isolation forest's scoring cache: flat copies of a forest's trees of node
// objects, kept for as long as nothing they were made from can have changed,
// and the flattening that makes them.
//
// What the cache relies on, and how each is checked:
// - a node's fields live in an ordinary dict, watched by a dict watcher, so
//   every store or deletion in a watched dict moves a change epoch;
// - the node class puts nothing in front of those dicts for the six field
//   names the walk reads (no property, no class attribute, no attribute hook),
//   checked at every use: a class change elsewhere (`__slotnames__` stored by
//   pickle or copy) costs nothing;
// - `__class__` and `__dict__` can be replaced without any dict event, so each
//   node's class and dict are compared with the recorded ones at every use;
// - the `trees` list is compared item by item with the recorded roots;
// - NumPy's `log` and `euler_gamma`, which the per-leaf values come from, are
//   compared by identity.
// Every node and dict the cache lists is held by a strong reference, so no
// change made by another thread, while the GIL is free, can leave a pointer
// here dangling.
#pragma once

#include "qv/binding.hpp"

#include "thornel_forest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelvar::thornel {

namespace py = pybind11;

/// The six field names, in the order the node constructor sets them.
inline std::array<PyObject *, 6> field_names() {
    return {QV_NAME("split_feature"), QV_NAME("split_value"), QV_NAME("size"),
            QV_NAME("left"),          QV_NAME("right"),       QV_NAME("height")};
}

/// True when an attribute read of any field on an instance of `node_class`
/// comes straight from the instance's dict: the class uses the generic
/// attribute lookup and neither it nor a base defines one of the six names.
/// The type's attribute cache answers these lookups without running code.
inline bool fields_come_from_instance_dicts(PyTypeObject *node_class) {
    if (node_class->tp_getattro != PyObject_GenericGetAttr) return false;
    for (PyObject *name : field_names())
        if (_PyType_Lookup(node_class, name)) return false;
    return true;
}

/// True when an exact dict is backed by its object's inline values: stores
/// into those reach no dict watcher.
inline bool backed_by_inline_values(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_values != nullptr;
}

/// A node and its fields dict, both held.
struct WatchedNode {
    py::object node;  ///< the node object
    py::object dict;  ///< its fields dict at the time
};

// ---------------------------------------------------------------------------
// Flattening node objects
//
// The trees a scoring call reads, copied out of their node objects.

/// An exact int that fits 64 bits, as `out`; false (no error set) otherwise.
inline bool exact_int64(PyObject *value, std::int64_t &out) {
    if (!value || !PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (number == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = number;
    return true;
}

/// Trees beyond this many nodes, or with a path longer than the deepest
/// flattened path, are walked by the Python path. Hand-made chains tens of
/// thousands of nodes deep still flatten; a node that is its own descendant
/// stops here after a few megabytes instead of filling memory.
constexpr std::size_t largest_flat_tree = std::size_t{1} << 21;
constexpr std::int64_t deepest_flat_path = std::int64_t{1} << 16;

/// A field read straight from a node's dict, as a strong reference; nullptr
/// (no error set) when it is missing or the lookup failed.
inline py::object field(PyObject *dict, PyObject *name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(dict, name, &value) < 0) PyErr_Clear();
    return py::reinterpret_steal<py::object>(value);
}

/// A tree of node objects as a flat tree, every node listed in `nodes` with its
/// dict. Only nodes of `node_class` (whose fields the caller found to come
/// from instance dicts) are read, straight from their dicts, so no code of the
/// caller's runs while the tree is read and the result is what the Python walk
/// would read. Fails (no error set) for any node the native walk could not
/// treat exactly as the Python walk does, a missing field the walk reads
/// included, so that the Python walk raises where it would; `watchable` is
/// cleared when some node's changes could escape the dict watcher.
inline bool flatten_tree(PyObject *root, PyTypeObject *node_class, FlatTree &tree, std::vector<WatchedNode> &nodes,
                  bool &watchable) {
    struct Pending { py::object node; std::int32_t parent; bool is_left; std::int64_t depth; };
    std::vector<Pending> stack;
    stack.push_back({py::reinterpret_borrow<py::object>(root), -1, false, 0});
    const std::size_t first_node = tree.node_count();
    while (!stack.empty()) {
        const Pending pending = std::move(stack.back());
        stack.pop_back();
        if (tree.node_count() - first_node >= largest_flat_tree || pending.depth > deepest_flat_path) return false;
        PyObject *node = pending.node.ptr();
        if (Py_TYPE(node) != node_class) return false;
        PyObject **slot = _PyObject_GetDictPtr(node);
        if (!slot || !*slot || !PyDict_CheckExact(*slot)) {
            PyErr_Clear();
            return false;
        }
        PyObject *dict = *slot;
        if (backed_by_inline_values(dict)) watchable = false;
        nodes.push_back({py::reinterpret_borrow<py::object>(node), py::reinterpret_borrow<py::object>(dict)});
        py::object left = field(dict, QV_NAME("left")), right = field(dict, QV_NAME("right"));
        // The walk reads `left`, then `right` only when `left` is set, and every visited node's `height`.
        if (!left || (!left.is_none() && !right)) return false;
        py::object height = field(dict, QV_NAME("height"));
        if (!height) return false;
        std::int32_t index;
        if (!left.is_none() && !right.is_none()) {
            py::object feature = field(dict, QV_NAME("split_feature"));
            py::object value = field(dict, QV_NAME("split_value"));
            std::int64_t column;
            if (!exact_int64(feature.ptr(), column) || column < 0 || column > 0x7fffffff) return false;
            if (!value || !PyFloat_CheckExact(value.ptr())) return false;
            index = tree.add(column, PyFloat_AS_DOUBLE(value.ptr()), 0, 0);
            stack.push_back({std::move(right), index, false, pending.depth + 1});
            stack.push_back({std::move(left), index, true, pending.depth + 1});
        } else {
            py::object size = field(dict, QV_NAME("size"));
            std::int64_t rows, depth;
            if (!exact_int64(size.ptr(), rows) || !exact_int64(height.ptr(), depth)) return false;
            // Heights far beyond any tree would round when added as floats; leave them to Python.
            if (depth > (std::int64_t{1} << 52) || depth < -(std::int64_t{1} << 52)) return false;
            index = tree.add(-1, 0.0, rows, depth);
        }
        if (pending.parent >= 0) (pending.is_left ? tree.left : tree.right)[pending.parent] = index;
    }
    return true;
}

/// Every node dict a cache has watched moves this on any change. A dict watcher
/// is the interpreter's, and its callback gets no context, so the watcher and
/// its epoch are one for the process, shared by every copy of the module. The release
/// of a watched dict does not: a cache holds every dict it lists, so a dict
/// being released belongs to no cache, and forests freed elsewhere leave the
/// caches of the others valid.
inline std::uint64_t node_change_epoch = 0;
inline int node_watcher = -1;

inline int on_node_dict_event(PyDict_WatchEvent event, PyObject *, PyObject *, PyObject *) {
    if (event != PyDict_EVENT_DEALLOCATED) ++node_change_epoch;
    return 0;
}

/// Registers the watcher once per process.
inline void start_watching_node_dicts() {
    if (node_watcher >= 0) return;
    node_watcher = PyDict_AddWatcher(on_node_dict_event);
    qv::check(node_watcher);
}

inline void watch(PyObject *dict) {
    qv::check(PyDict_Watch(node_watcher, dict));
}

/// Trees prepared for scoring, shared with a scoring call that runs without the GIL.
using PreparedForest = std::shared_ptr<const std::vector<ScoringTree>>;

/// What the per-use check reads of one node. The dict slot's address is fixed
/// by the node's class, so while the node keeps that class the slot is read
/// directly instead of being looked up on every use.
struct NodeCheck {
    PyObject *node;   ///< the node
    PyObject **slot;  ///< where the node keeps its dict
    PyObject *dict;   ///< the dict it held then
};

/// What a forest's last scoring (or fit) flattened, and what it was made from.
struct ScoringCache {
    py::object trees_list;           ///< the `trees` list it was made from
    std::vector<py::object> roots;   ///< that list's items, in order
    std::uint64_t epoch = 0;         ///< `node_change_epoch` before the first node was read or made
    std::vector<NodeCheck> checks;   ///< every node, for the per-use check (held by `nodes`)
    std::vector<WatchedNode> nodes;  ///< the references that keep the two lists above valid
    PyTypeObject *node_class = nullptr;  ///< the class every node had
    py::object numpy_log;            ///< `numpy.log` when the per-leaf values were made
    py::object numpy_euler_gamma;    ///< `numpy.euler_gamma` then
    std::vector<FlatTree> flat;      ///< the trees, flattened
    PreparedForest prepared;         ///< scoring form, made on first use
    py::object forest_reference;     ///< weak reference whose callback drops this entry
};

/// How often each scoring road was taken, for tests that must see the fast
/// path kept without timing it.
struct ScoringCounts {
    std::uint64_t cached = 0;     ///< native walks over a cache found valid
    std::uint64_t flattened = 0;  ///< native walks over trees flattened for the call
    std::uint64_t python = 0;     ///< Python walks
};

/// The caches of a module's live forests, by forest. Entries are shared, so a
/// caller using one keeps it whole even when code it runs (a finaliser, another
/// thread while the GIL is free) drops the entry from the table.
using ScoringCaches = std::unordered_map<PyObject *, std::shared_ptr<ScoringCache>>;

/// Drops the cache of `forest`; releasing its references may run code, so the
/// entry leaves the table first.
inline void forget_cache(ScoringCaches &table, PyObject *forest) {
    auto entry = table.find(forest);
    if (entry == table.end()) return;
    std::shared_ptr<ScoringCache> dropped = std::move(entry->second);
    table.erase(entry);
}

/// Drops the cache whose weak reference is `reference`.
inline void forget_cache_of_reference(ScoringCaches &table, PyObject *reference) {
    for (auto entry = table.begin(); entry != table.end(); ++entry)
        if (entry->second->forest_reference.ptr() == reference) {
            std::shared_ptr<ScoringCache> dropped = std::move(entry->second);
            table.erase(entry);
            return;
        }
}

/// Records a cache for `forest` made from `roots` (the items of `trees_list`
/// when flattening began) and `nodes`, whose dicts are all watched and were
/// read or made after `epoch` was taken. `drop` is the callback of the weak
/// reference that retires the entry with its forest. Returns nullptr when the
/// forest cannot be cached.
inline std::shared_ptr<ScoringCache> remember_cache(ScoringCaches &table, py::handle forest, py::handle drop, py::handle trees_list,
                                    std::vector<py::object> roots, std::vector<FlatTree> flat,
                                    std::vector<WatchedNode> nodes, std::uint64_t epoch, PyTypeObject *node_class,
                                    py::handle numpy_log, py::handle numpy_euler_gamma) {
    forget_cache(table, forest.ptr());
    PyObject *reference = PyWeakref_NewRef(forest.ptr(), drop.ptr());
    if (!reference) {
        PyErr_Clear();  // a forest without weak references is simply not cached
        return nullptr;
    }
    auto made = std::make_shared<ScoringCache>();
    ScoringCache &cache = *made;
    cache.forest_reference = py::reinterpret_steal<py::object>(reference);
    cache.trees_list = py::reinterpret_borrow<py::object>(trees_list);
    cache.roots = std::move(roots);
    cache.epoch = epoch;
    cache.checks.reserve(nodes.size());
    for (const WatchedNode &watched : nodes) {
        PyObject **slot = _PyObject_GetDictPtr(watched.node.ptr());
        if (!slot || *slot != watched.dict.ptr() || Py_TYPE(watched.node.ptr()) != node_class) return nullptr;
        cache.checks.push_back({watched.node.ptr(), slot, watched.dict.ptr()});
    }
    cache.nodes = std::move(nodes);
    cache.node_class = node_class;
    cache.numpy_log = py::reinterpret_borrow<py::object>(numpy_log);
    cache.numpy_euler_gamma = py::reinterpret_borrow<py::object>(numpy_euler_gamma);
    cache.flat = std::move(flat);
    table[forest.ptr()] = made;
    return made;
}

/// The cache of `forest` when nothing it was made from has changed: the same
/// list holding the same roots, no watched dict touched, every node still of
/// the class and with the dict it had, the class still reading fields from
/// those dicts, and the same NumPy `log` and `euler_gamma`.
inline std::shared_ptr<ScoringCache> valid_cache(ScoringCaches &table, py::handle forest, py::handle trees_list, py::handle numpy_log,
                                 py::handle numpy_euler_gamma) {
    auto entry = table.find(forest.ptr());
    if (entry == table.end()) return nullptr;
    ScoringCache &cache = *entry->second;
    if (cache.epoch != node_change_epoch || cache.trees_list.ptr() != trees_list.ptr() ||
        cache.numpy_log.ptr() != numpy_log.ptr() || cache.numpy_euler_gamma.ptr() != numpy_euler_gamma.ptr())
        return nullptr;
    const Py_ssize_t count = PyList_GET_SIZE(trees_list.ptr());
    if (static_cast<std::size_t>(count) != cache.roots.size()) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyList_GET_ITEM(trees_list.ptr(), i) != cache.roots[static_cast<std::size_t>(i)].ptr()) return nullptr;
    if (!fields_come_from_instance_dicts(cache.node_class)) return nullptr;
    // The nodes lie wherever the allocator put them: their headers are fetched
    // a few nodes ahead, so the checks wait on memory once, not once per node.
    constexpr std::size_t ahead = 16;
    const NodeCheck *check = cache.checks.data();
    const std::size_t nodes = cache.checks.size();
    const auto fetch = [&](std::size_t i) {
        __builtin_prefetch(check[i].node);
        __builtin_prefetch(check[i].slot);
    };
    for (std::size_t i = 0; i < std::min(ahead, nodes); ++i) fetch(i);
    for (std::size_t i = 0; i < nodes; ++i) {
        if (i + ahead < nodes) fetch(i + ahead);
        if (Py_TYPE(check[i].node) != cache.node_class || *check[i].slot != check[i].dict) return nullptr;
    }
    return entry->second;
}

}  // namespace quelvar::thornel
