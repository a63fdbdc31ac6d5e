// quelvar_sdk.fast.inspect: source inspection of user functions.
//
// Captures a function as one self-contained module text (its definition, the
// top-level functions it reaches and the imports they use), finds source text
// also for code typed into a notebook shell, lists the installed packages a
// code file imports, fingerprints code by its syntax tree, and loads a named
// function back from source text. Capture and loading are two halves of one
// round trip: a recipe captured here must load and run.
//
// Everything works on the interpreter's own `ast` trees. The notebook shell
// package is imported only inside the functions that need it, so importing
// this module never pulls it in.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "inspect_imports.hpp"
#include "text_files.hpp"

#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;
namespace imports = quelvar::inspect_imports;

// The file name the notebook shell gives the code of a cell, matched at its start.
constexpr const char *notebook_cell_pattern = R"(<ipython-input-\d+-\w+>)";
// Any path with this start stands for code typed into the notebook shell.
constexpr const char *notebook_marker = "<ipython-input";

// The walks and the loops over a caller's tree or source run no Python code of
// their own, so nothing else runs the signal handlers until they end (a tree of
// a million nodes takes about half a second): every such loop steps the call's
// one `qv::SignalSteps`, made with this count, which runs them that often.
constexpr unsigned int steps_between_signal_looks = 1024;

// ---------------------------------------------------------------------------
// Small helpers over Python objects

// Names of a syntax tree are compared as bytes that stand for them one to one,
// since a tree built by hand may hold lone surrogates.

/// An optional name (an `as` name) as bytes: empty for None.
std::string optional_name_bytes(py::handle value) {
    return value.is_none() ? std::string() : qv::utf8_keeping_surrogates(value);
}

/// A new list of the items of any iterable, as `list(value)`: never the caller's list itself.
py::list list_copy(py::handle value) {
    return py::reinterpret_borrow<py::list>(qv::steal(PySequence_List(value.ptr())));
}

/// `root` and every syntax-tree node below it: what `ast.walk` yields, found
/// the same way (each node's `_fields`, lists included) without a generator
/// step per node. No caller depends on the order of the nodes.
py::list syntax_nodes(py::handle ast, py::handle root, qv::SignalSteps &signals) {
    // Held for the whole walk: a replaced `ast` may hand out a class nothing else keeps.
    py::object node_class = ast.attr("AST");
    PyObject *node_type = node_class.ptr();
    if (!PyType_Check(node_type)) throw py::type_error("ast.AST is not a class");
    auto is_node = [node_type](PyObject *value) { return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(node_type)); };
    py::list nodes;
    nodes.append(root);
    for (Py_ssize_t next = 0; next < PyList_GET_SIZE(nodes.ptr()); ++next) {
        signals.step();
        py::handle node = PyList_GET_ITEM(nodes.ptr(), next);
        for (py::handle field : qv::get_attr(node, QV_NAME("_fields"))) {
            PyObject *value = nullptr;
            qv::check(PyObject_GetOptionalAttr(node.ptr(), field.ptr(), &value));
            if (!value) continue;  // a field left unset, as `ast.iter_fields` skips it
            py::object owned = py::reinterpret_steal<py::object>(value);
            if (is_node(value)) {
                nodes.append(owned);
            } else if (PyList_Check(value)) {
                for (py::handle item : owned) {
                    signals.step();
                    if (is_node(item.ptr())) nodes.append(item);
                }
            }
        }
    }
    return nodes;
}

/// The aliases of an import statement as plain texts.
std::vector<imports::ImportedName> imported_names(py::handle statement, qv::SignalSteps &signals) {
    std::vector<imports::ImportedName> names;
    for (py::handle alias : qv::get_attr(statement, QV_NAME("names"))) {
        signals.step();
        names.push_back({qv::utf8_keeping_surrogates(qv::get_attr(alias, QV_NAME("name"))),
                         optional_name_bytes(qv::get_attr(alias, QV_NAME("asname")))});
    }
    return names;
}

// ---------------------------------------------------------------------------
// Call-graph walk

/// Every top-level plain `def` of a module by name; a later definition of a
/// name replaces an earlier one, as it would when the module runs.
py::dict top_level_functions(py::handle ast, py::handle tree, qv::SignalSteps &signals) {
    py::object function_def = ast.attr("FunctionDef");
    py::dict functions;
    for (py::handle statement : tree.attr("body")) {
        signals.step();
        if (qv::is_instance(statement, function_def))
            qv::set_item(functions, qv::get_attr(statement, QV_NAME("name")), statement);
    }
    return functions;
}

/// The names of the top-level functions reachable from `start`: every bare
/// name read anywhere in a visited definition (a call, a function passed as a
/// value, a decorator) that names a top-level function is followed.
py::set reachable_functions(py::handle ast, const py::dict &functions, py::handle start, qv::SignalSteps &signals) {
    py::object name_type = ast.attr("Name");
    py::object load_type = ast.attr("Load");
    py::set included;
    py::list to_visit;
    to_visit.append(start);
    while (qv::length(to_visit) > 0) {
        signals.step();
        py::object name = qv::call_method(to_visit, QV_NAME("pop"));
        if (qv::contains(included, name) || !qv::contains(functions, name)) continue;
        included.add(name);
        for (py::handle node : syntax_nodes(ast, functions[name], signals)) {
            signals.step();
            if (!qv::is_instance(node, name_type) || !qv::is_instance(qv::get_attr(node, QV_NAME("ctx")), load_type))
                continue;
            py::object id = qv::get_attr(node, QV_NAME("id"));
            if (qv::contains(functions, id) && !qv::contains(included, id)) to_visit.append(id);
        }
    }
    return included;
}

py::object get_function_dependencies(Call &call, py::handle tree, py::handle func_name) {
    py::object ast = call.global("ast");
    qv::SignalSteps signals(steps_between_signal_looks);
    py::dict functions = top_level_functions(ast, tree, signals);
    return reachable_functions(ast, functions, func_name, signals);
}

// ---------------------------------------------------------------------------
// Loading a function from source text

/// The modules whose `overload` marks a typing stub.
bool is_typing_module(py::handle name) {
    return PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), "typing") == 0 ||
                                           PyUnicode_CompareWithASCIIString(name.ptr(), "typing_extensions") == 0);
}

/// True when `name` is the text "overload".
bool is_overload_name(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "overload") == 0;
}

/// True for `from typing import overload` (or typing_extensions), under its own name.
bool imports_bare_overload(py::handle statement, qv::SignalSteps &signals) {
    py::object module = qv::get_attr(statement, QV_NAME("module"));
    if (!is_typing_module(module) || qv::truth(qv::get_attr(statement, QV_NAME("level")))) return false;
    for (py::handle alias : qv::get_attr(statement, QV_NAME("names"))) {
        signals.step();
        py::object name = qv::get_attr(alias, QV_NAME("name"));
        py::object as_name = qv::get_attr(alias, QV_NAME("asname"));
        if (is_overload_name(name) && (as_name.is_none() || qv::equal(as_name, name))) return true;
    }
    return false;
}

/// Adds the names a plain import binds to a typing module: `import typing`
/// binds `typing`, `import typing as t` binds `t`.
void add_typing_module_names(py::handle statement, py::set &names, qv::SignalSteps &signals) {
    for (py::handle alias : qv::get_attr(statement, QV_NAME("names"))) {
        signals.step();
        py::object name = qv::get_attr(alias, QV_NAME("name"));
        if (!is_typing_module(name)) continue;
        py::object as_name = qv::get_attr(alias, QV_NAME("asname"));
        names.add(as_name.is_none() ? name : as_name);
    }
}

/// True when a definition is decorated `@<module>.overload` for a name of
/// `typing_names` (typing, typing_extensions and what the module's imports
/// bind to them), or `@overload` where the module imports that name from either.
bool is_overload_stub(py::handle ast, py::handle definition, bool bare_overload, const py::set &typing_names,
                      qv::SignalSteps &signals) {
    py::object name_type = ast.attr("Name");
    py::object attribute_type = ast.attr("Attribute");
    for (py::handle decorator : qv::get_attr(definition, QV_NAME("decorator_list"))) {
        signals.step();
        if (bare_overload && qv::is_instance(decorator, name_type)) {
            if (is_overload_name(qv::get_attr(decorator, QV_NAME("id")))) return true;
        } else if (qv::is_instance(decorator, attribute_type)) {
            py::object owner = qv::get_attr(decorator, QV_NAME("value"));
            if (is_overload_name(qv::get_attr(decorator, QV_NAME("attr"))) && qv::is_instance(owner, name_type) &&
                qv::contains(typing_names, qv::get_attr(owner, QV_NAME("id"))))
                return true;
        }
    }
    return false;
}

py::object load_code_from_string(Call &call, py::handle source_code, py::handle function_name) {
    py::object ast = call.global("ast");

    py::object tree;
    try {
        tree = ast.attr("parse")(source_code);
    } catch (py::error_already_set &error) {
        // A lone surrogate has no UTF-8 form, so the parser refuses such text
        // before it reads any of it: source that does not parse all the same.
        if (!error.matches(PyExc_SyntaxError) && !error.matches(PyExc_UnicodeEncodeError)) throw;
        qv::raise_with_context(PyExc_SyntaxError,
                               qv::join({py::str("Failed to parse source code: "), qv::text(error.value())}), error);
    }

    py::object import_type = ast.attr("Import");
    py::object import_from_type = ast.attr("ImportFrom");
    py::object function_def_type = ast.attr("FunctionDef");
    py::list body;
    py::list definitions;  // the top-level definitions of the name, in source order
    bool bare_overload = false;
    py::set typing_names;
    typing_names.add(py::str("typing"));
    typing_names.add(py::str("typing_extensions"));
    qv::SignalSteps signals(steps_between_signal_looks);
    for (py::handle statement : tree.attr("body")) {
        signals.step();
        if (qv::is_instance(statement, import_from_type)) {
            body.append(statement);
            bare_overload = bare_overload || imports_bare_overload(statement, signals);
        } else if (qv::is_instance(statement, import_type)) {
            body.append(statement);
            add_typing_module_names(statement, typing_names, signals);
        } else if (qv::is_instance(statement, function_def_type) &&
                   qv::equal(qv::get_attr(statement, QV_NAME("name")), function_name)) {
            definitions.append(statement);
        }
    }
    // The typing stubs of an overloaded function come before its one real
    // definition and only raise when called: the first definition that is not
    // such a stub is the function. A name given only stubs keeps its first.
    py::object selected;
    for (py::handle definition : definitions) {
        signals.step();
        if (!is_overload_stub(ast, definition, bare_overload, typing_names, signals)) {
            selected = py::reinterpret_borrow<py::object>(definition);
            break;
        }
    }
    if (!selected && PyList_GET_SIZE(definitions.ptr()) > 0)
        selected = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(definitions.ptr(), 0));
    if (!selected)
        qv::raise(PyExc_ValueError,
                  qv::join({py::str("Function '"), function_name, py::str("' not found in source code.")}));

    // A captured recipe keeps the helpers its function reaches, so they are
    // defined too. The walk starts from the selected (first) definition, and
    // the function's own name always means that definition: no other
    // definition of it ever runs.
    py::dict functions = top_level_functions(ast, tree, signals);
    functions[function_name] = selected;
    py::set helpers = reachable_functions(ast, functions, function_name, signals);
    helpers.attr("discard")(function_name);
    for (py::handle statement : tree.attr("body")) {
        signals.step();
        if (statement.is(selected)) {
            body.append(statement);
        } else if (qv::is_instance(statement, function_def_type)) {
            py::object helper = qv::get_attr(statement, QV_NAME("name"));
            if (qv::contains(helpers, helper) && py::object(functions[helper]).is(statement)) body.append(statement);
        }
    }

    py::object reduced = ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());
    py::object builtins = call.global("builtins");
    py::object code;
    try {
        code = builtins.attr("compile")(reduced, py::arg("filename") = "<ast>", py::arg("mode") = "exec");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_SyntaxError)) throw;
        qv::raise_with_context(PyExc_SyntaxError,
                               qv::join({py::str("Failed to compile function '"), function_name, py::str("': "),
                                         qv::text(error.value())}),
                               error);
    }

    // A copy: the loaded function's globals must never be the interpreter's own builtins.
    py::dict namespace_ = qv::steal(PyDict_Copy(py::object(builtins.attr("__dict__")).ptr()));
    qv::try_except([&] { builtins.attr("exec")(code, namespace_); },
                   [&](const py::error_already_set &error) {
                       qv::raise_with_context(PyExc_RuntimeError,
                                              qv::join({py::str("Error executing function '"), function_name,
                                                        py::str("': "), qv::text(error.value())}),
                                              error);
                   });

    py::object loaded = qv::get_or(namespace_, function_name, py::none());
    if (!qv::truth(loaded))
        qv::raise(PyExc_ValueError,
                  qv::join({py::str("Function '"), function_name, py::str("' was not successfully loaded.")}));
    return loaded;
}

// ---------------------------------------------------------------------------
// Import pruning

/// One top-level import statement as pruning sees it.
struct RecordedImport {
    py::object statement;                    ///< the statement node itself
    bool kept_whole = false;                 ///< a star or `__future__` import: never rewritten
    std::vector<imports::AliasEntry> table;  ///< the alias table of any other import
};

/// Adds the names and dotted attribute paths that one definition reads or binds.
void gather_used_names(py::handle ast, py::handle definition, imports::UsedNames &used, qv::SignalSteps &signals) {
    py::object name_type = ast.attr("Name");
    py::object attribute_type = ast.attr("Attribute");
    for (py::handle node : syntax_nodes(ast, definition, signals)) {
        signals.step();
        if (qv::is_instance(node, name_type)) {
            used.insert(qv::utf8_keeping_surrogates(qv::get_attr(node, QV_NAME("id"))));
        } else if (qv::is_instance(node, attribute_type)) {
            std::vector<std::string> attributes;
            py::object link = py::reinterpret_borrow<py::object>(node);
            while (qv::is_instance(link, attribute_type)) {
                signals.step();
                attributes.push_back(qv::utf8_keeping_surrogates(qv::get_attr(link, QV_NAME("attr"))));
                link = qv::get_attr(link, QV_NAME("value"));
            }
            if (qv::is_instance(link, name_type))
                imports::add_dotted_prefixes(qv::utf8_keeping_surrogates(qv::get_attr(link, QV_NAME("id"))),
                                             attributes, used, [&] { signals.step(); });
        }
    }
}

py::object remove_unused_imports(Call &call, py::handle tree, py::handle needed_functions) {
    py::object ast = call.global("ast");
    py::object import_type = ast.attr("Import");
    py::object import_from_type = ast.attr("ImportFrom");
    py::object function_def_type = ast.attr("FunctionDef");
    // A copy of the caller's body, never the list itself: reading a node's
    // attributes may run code that replaces or empties the tree's body.
    py::list body = list_copy(tree.attr("body"));

    qv::SignalSteps signals(steps_between_signal_looks);
    std::vector<RecordedImport> recorded;
    for (py::handle statement : body) {
        signals.step();
        bool plain = qv::is_instance(statement, import_type);
        if (!plain && !qv::is_instance(statement, import_from_type)) continue;
        RecordedImport entry{py::reinterpret_borrow<py::object>(statement), false, {}};
        std::vector<imports::ImportedName> names = imported_names(statement, signals);
        if (!plain) {
            // A `__future__` import changes how the kept code compiles, not
            // which names it reads, so it always stays.
            py::object module = qv::get_attr(statement, QV_NAME("module"));
            py::object level = qv::get_attr(statement, QV_NAME("level"));
            bool future =
                !module.is_none() && qv::utf8_keeping_surrogates(module) == "__future__" && !qv::truth(level);
            bool star = false;
            for (const auto &name : names) {
                signals.step();
                star = star || name.name == "*";
            }
            entry.kept_whole = future || star;
        }
        if (!entry.kept_whole) entry.table = imports::alias_table(names, [&] { signals.step(); });
        recorded.push_back(std::move(entry));
    }
    if (recorded.empty()) return py::none();

    imports::UsedNames used;
    for (py::handle needed : needed_functions) {
        for (py::handle statement : body) {
            signals.step();
            if (qv::is_instance(statement, function_def_type) && qv::equal(qv::get_attr(statement, QV_NAME("name")), needed))
                gather_used_names(ast, statement, used, signals);
        }
    }

    py::list new_body;
    std::size_t next = 0;
    for (py::handle statement : body) {
        signals.step();
        if (next >= recorded.size() || !recorded[next].statement.is(statement)) {
            new_body.append(statement);
            continue;
        }
        const RecordedImport &entry = recorded[next++];
        if (entry.kept_whole) {
            new_body.append(statement);
            continue;
        }
        bool plain = qv::is_instance(statement, import_type);
        py::list aliases = list_copy(qv::get_attr(statement, QV_NAME("names")));
        py::list kept;
        for (const imports::AliasEntry &alias : entry.table) {
            signals.step();
            bool without_as = plain && alias.alias_name == alias.orig_name;
            if (imports::alias_is_used(alias, without_as, used)) kept.append(aliases[alias.position]);
        }
        if (qv::length(kept) == 0) continue;
        if (plain) {
            new_body.append(import_type(py::arg("names") = kept));
        } else {
            new_body.append(import_from_type(py::arg("module") = qv::get_attr(statement, QV_NAME("module")),
                                             py::arg("names") = kept,
                                             py::arg("level") = qv::get_attr(statement, QV_NAME("level"))));
        }
    }
    tree.attr("body") = new_body;
    return py::none();
}

// ---------------------------------------------------------------------------
// Source retrieval with notebook support

/// Calls `use(root)` for the root package name of the module of every value
/// in the shell's namespace, in the namespace's order; private modules (a
/// name starting with "_") and `__main__` are left out.
template <typename Use>
void for_each_notebook_module_root(const Call &call, py::handle user_namespace, qv::SignalSteps &signals, Use &&use) {
    py::object getmodule = call.global("inspect").attr("getmodule");
    for (py::handle value : qv::call_method(user_namespace, QV_NAME("values"))) {
        signals.step();
        py::object module = qv::call(getmodule, value);
        if (module.is_none()) continue;
        py::object name = qv::get_attr(module, QV_NAME("__name__"));
        if (qv::truth(qv::call_method(name, QV_NAME("startswith"), py::str("_"))) ||
            qv::equal(name, py::str("__main__")))
            continue;
        use(qv::get_item(qv::call_method(name, QV_NAME("split"), py::str(".")), py::int_(0)));
    }
}

/// Import lines that recreate what the running shell has imported; raises on failure.
py::list ipython_import_lines(const Call &call, py::handle shell) {
    py::object ast = call.global("ast");
    py::object import_type = ast.attr("Import");
    py::object import_from_type = ast.attr("ImportFrom");
    py::object user_namespace = shell.attr("user_ns");
    // Insertion-ordered so the lines come out in a stable order, each once.
    py::dict lines;

    qv::SignalSteps signals(steps_between_signal_looks);
    for_each_notebook_module_root(call, user_namespace, signals,
                                  [&](const py::object &root) { lines[py::str("import ") + root] = py::none(); });

    py::object cells = qv::get_or(user_namespace, py::str("In"), py::list());
    for (py::handle cell : cells) {
        signals.step();
        if (!PyUnicode_Check(cell.ptr())) continue;
        py::object tree;
        try {
            tree = qv::call_method(ast, QV_NAME("parse"), cell);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_SyntaxError)) throw;
            continue;
        }
        for (py::handle node : syntax_nodes(ast, tree, signals)) {
            signals.step();
            if (qv::is_instance(node, import_type)) {
                for (const auto &alias : imported_names(node, signals)) {
                    signals.step();
                    lines[qv::text_keeping_surrogates(imports::import_line(alias))] = py::none();
                }
            } else if (qv::is_instance(node, import_from_type)) {
                py::object module = qv::get_attr(node, QV_NAME("module"));
                if (module.is_none() || !qv::truth(module)) continue;
                py::object level = qv::get_attr(node, QV_NAME("level"));
                long dots = level.is_none() ? 0 : level.cast<long>();
                std::string line = imports::from_import_line(dots, qv::utf8_keeping_surrogates(module),
                                                             imported_names(node, signals));
                lines[qv::text_keeping_surrogates(line)] = py::none();
            }
        }
    }
    return py::list(lines);
}

py::object get_ipython_imports(Call &call) {
    return qv::try_except(
        [&]() -> py::object {
            py::object shell = py::module_::import("IPython").attr("get_ipython")();
            if (shell.is_none()) return py::list();
            return ipython_import_lines(call, shell);
        },
        [&](const py::error_already_set &error) -> py::object {
            qv::report_error(call, "Warning: Error getting IPython imports: ", error);
            return py::list();
        });
}

py::object get_full_source_with_imports(Call &call, py::handle obj) {
    py::object inspect = call.global("inspect");
    return qv::try_except([&]() -> py::object {
        py::object source = inspect.attr("getsource")(obj);
        // The file of the object `getsource` reads: a function wrapped by a
        // decorator of another module would otherwise name the decorator's file.
        py::object file_name = inspect.attr("getfile")(inspect.attr("unwrap")(obj));
        if (!call.global("re").attr("match")(notebook_cell_pattern, file_name).is_none()) {
            py::object lines = call.global("get_ipython_imports")();
            if (!qv::truth(lines)) return source;
            py::str joined = py::str("\n").attr("join")(lines);
            return joined + py::str("\n\n") + source;
        }
        if (!qv::truth(file_name.attr("startswith")("<"))) return quelvar::text_files::read_text(call, file_name, "utf-8");
        return source;
    }, [&](const py::error_already_set &error) -> py::object {
        qv::report_error(call, "Warning: Error getting source code: ", error);
        // Either the object's own source after all, or the same error as before.
        return inspect.attr("getsource")(obj);
    });
}

// ---------------------------------------------------------------------------
// Source capture

py::object get_cleaned_module_source(Call &call, py::handle obj) {
    py::object ast = call.global("ast");
    py::object source_code = call.global("get_full_source_with_imports")(obj);

    py::object file_path;
    try {
        py::object inspect = call.global("inspect");
        // The same unwrapped object the source came from, so file and text agree.
        file_path = inspect.attr("getfile")(inspect.attr("unwrap")(obj));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        file_path = py::str("<ipython-input>");
    }

    py::object tree = ast.attr("parse")(source_code);
    py::object func_name = obj.attr("__name__");
    py::object needed_functions = call.global("get_function_dependencies")(tree, func_name);
    needed_functions.attr("add")(func_name);

    py::object import_type = ast.attr("Import");
    py::object import_from_type = ast.attr("ImportFrom");
    py::object function_def_type = ast.attr("FunctionDef");
    py::object expression_type = ast.attr("Expr");
    py::object constant_type = ast.attr("Constant");
    py::list filtered_body;
    bool docstring_included = false;
    qv::SignalSteps signals(steps_between_signal_looks);
    for (py::handle statement : tree.attr("body")) {
        signals.step();
        if (qv::is_instance(statement, import_type) || qv::is_instance(statement, import_from_type)) {
            filtered_body.append(statement);
        } else if (qv::is_instance(statement, function_def_type)) {
            if (qv::contains(needed_functions, qv::get_attr(statement, QV_NAME("name"))))
                filtered_body.append(statement);
        } else if (!docstring_included && qv::is_instance(statement, expression_type)) {
            py::object value = qv::get_attr(statement, QV_NAME("value"));
            if (qv::is_instance(value, constant_type) && PyUnicode_Check(qv::get_attr(value, QV_NAME("value")).ptr())) {
                filtered_body.append(statement);
                docstring_included = true;
            }
        }
    }
    tree.attr("body") = filtered_body;

    call.global("remove_unused_imports")(tree, needed_functions);
    py::object black = call.global("black");
    py::object cleaned_code =
        black.attr("format_str")(ast.attr("unparse")(tree), py::arg("mode") = black.attr("FileMode")());
    return py::make_tuple(file_path, func_name, cleaned_code);
}

// ---------------------------------------------------------------------------
// Code fingerprint

py::object hash_code_by_ast(Call &call, py::handle source_code) {
    py::object ast = call.global("ast");
    py::object tree = ast.attr("parse")(source_code);
    py::object dump = ast.attr("dump")(tree, py::arg("include_attributes") = false);
    py::object digest = call.global("hashlib").attr("sha256")(dump.attr("encode")("utf-8"));
    return digest.attr("hexdigest")();
}

// ---------------------------------------------------------------------------
// Package dependency discovery

/// Adds the root module name of every import in `tree`, nested ones included.
void add_import_roots(py::handle ast, py::handle tree, py::set &roots, qv::SignalSteps &signals) {
    py::object import_type = ast.attr("Import");
    py::object import_from_type = ast.attr("ImportFrom");
    for (py::handle node : syntax_nodes(ast, tree, signals)) {
        signals.step();
        if (qv::is_instance(node, import_type)) {
            for (py::handle alias : qv::get_attr(node, QV_NAME("names"))) {
                signals.step();
                roots.add(qv::get_item(qv::call_method(qv::get_attr(alias, QV_NAME("name")), QV_NAME("split"), py::str(".")),
                                       py::int_(0)));
            }
        } else if (qv::is_instance(node, import_from_type)) {
            py::object module = qv::get_attr(node, QV_NAME("module"));
            if (!module.is_none() && qv::truth(module))
                roots.add(qv::get_item(qv::call_method(module, QV_NAME("split"), py::str(".")), py::int_(0)));
        }
    }
}

/// The running notebook's module roots and the syntax tree of its current cell
/// behind the shell's import lines; an empty object when no shell is running.
py::object notebook_source_tree(const Call &call, py::set &roots, qv::SignalSteps &signals) {
    py::object shell = py::module_::import("IPython").attr("get_ipython")();
    if (shell.is_none()) return py::object();
    py::object user_namespace = shell.attr("user_ns");
    for_each_notebook_module_root(call, user_namespace, signals, [&](const py::object &root) { roots.add(root); });
    // The cell being run is the last entry of the shell's input history; the
    // shell's import lines in front of it stand for what earlier cells imported.
    py::object cells = qv::get_or(user_namespace, py::str("In"), py::list());
    py::object cell = qv::length(cells) > 0 ? py::object(cells[py::int_(-1)]) : py::object(py::str(""));
    py::object lines = call.global("get_ipython_imports")();
    py::object text = cell;
    if (qv::truth(lines)) text = py::str("\n").attr("join")(lines) + py::str("\n\n") + cell;
    return call.global("ast").attr("parse")(text);
}

py::object find_dependencies(Call &call, py::handle code_file) {
    return qv::try_except([&]() -> py::object {
        py::object ast = call.global("ast");
        qv::SignalSteps signals(steps_between_signal_looks);
        py::set roots;
        py::object tree;
        if (qv::truth(qv::call_method(code_file, QV_NAME("startswith"), py::str(notebook_marker)))) {
            tree = notebook_source_tree(call, roots, signals);
            if (!tree) return py::list();
        } else {
            tree = ast.attr("parse")(quelvar::text_files::read_text(call, code_file));
        }
        add_import_roots(ast, tree, roots, signals);

        // The command fails as a whole when any name is not an installed
        // distribution, so ask only for the distributions the roots come from
        // (a module `PIL` comes from `pillow`); standard-library, relative and
        // local module names have none and are left out.
        py::object distributions_of = call.global("packages_distributions")();
        py::set distributions;
        for (py::handle root : roots) {
            signals.step();
            py::object found = qv::get_or(distributions_of, root, py::tuple());
            for (py::handle distribution : found) distributions.add(distribution);
        }
        if (qv::length(distributions) == 0) return py::list();

        py::object subprocess = call.global("subprocess");
        py::object json = call.global("json");
        try {
            py::list command;
            command.append("pipdeptree");
            command.append("--json");
            command.append("--packages");
            command.append(py::str(",").attr("join")(distributions));
            py::object completed =
                subprocess.attr("run")(command, py::arg("capture_output") = true, py::arg("text") = true);
            py::object parsed = json.attr("loads")(completed.attr("stdout"));
            py::object package_type = call.global("Package");
            py::list packages;
            for (py::handle element : parsed) {
                py::object package = element[py::str("package")];
                py::list dependencies;
                for (py::handle dependency : element[py::str("dependencies")])
                    dependencies.append(dependency[py::str("package_name")]);
                packages.append(package_type(py::arg("name") = package[py::str("package_name")],
                                             py::arg("version") = package[py::str("installed_version")],
                                             py::arg("dependencies") = dependencies));
            }
            return packages;
        } catch (py::error_already_set &error) {
            if (!error.matches(subprocess.attr("SubprocessError")) && !error.matches(json.attr("JSONDecodeError")))
                throw;
            qv::report_error(call, "Warning: Error running pipdeptree: ", error);
            return py::list();
        }
    }, [&](const py::error_already_set &error) -> py::object {
        qv::report_error(call, "Warning: Error finding dependencies: ", error);
        return py::list();
    });
}

}  // namespace

QV_MODULE(inspect) {
    m.doc("Source inspection of user functions.\n"
          "\n"
          "Captures a function as one self-contained module text (its definition, the\n"
          "top-level functions it reaches and the imports they use), finds source text\n"
          "also for code typed into a notebook shell, lists the installed packages a code\n"
          "file imports, fingerprints code by its syntax tree, and loads a named function\n"
          "back from source text.");
    // Standard modules by their absolute names: `inspect` here is the
    // interpreter's own module, not this one.
    m.import("ast");
    m.import("builtins");
    m.import("hashlib");
    m.import("inspect");
    m.import("json");
    m.import("re");
    m.import("subprocess");
    m.from("importlib.metadata", {"packages_distributions"});
    m.from("typing", {"Any", "List"});
    m.import("black");
    m.from("quelvar_sdk.dto.preprocessor", {"Package"});

    m.def("load_code_from_string(source_code: str, function_name: str) -> Any", load_code_from_string,
          "Load a function from a string of source code.");
    m.def("get_function_dependencies(tree, func_name: str)", get_function_dependencies);
    m.def("remove_unused_imports(tree, needed_functions: set)", remove_unused_imports);
    m.def("get_ipython_imports()", get_ipython_imports);
    m.def("get_full_source_with_imports(obj: Any) -> str", get_full_source_with_imports);
    m.def("get_cleaned_module_source(obj)", get_cleaned_module_source);
    m.def("hash_code_by_ast(source_code: str) -> str", hash_code_by_ast,
          "Returns a SHA256 hash of the AST (structure only) of the given source_code.");
    m.def("find_dependencies(code_file: str) -> List[Package]", find_dependencies,
          "Extract root package names from imports in a Python file");
}
