"""Source inspection on generated modules: the call-graph walk, import pruning,
loading a function with its helpers, and the whole capture.

The peer is the same algorithm written in plain Python over the same `ast`
trees; both results are checked equal before timing. Prints one line per case:
sizes, our median time, the peer's median time, and the ratio (ours / peer).
"""
import ast
import builtins
import types

import black

from _timing import median_time, report
from quelvar_sdk.fast import inspect as qv_inspect


# ---------------------------------------------------------------------------
# The peer: plain Python

def peer_dependencies(tree, func_name):
    func_map = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    to_visit, included = [func_name], set()
    while to_visit:
        name = to_visit.pop()
        if name in included or name not in func_map:
            continue
        included.add(name)
        for node in ast.walk(func_map[name]):
            if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
                if node.id in func_map and node.id not in included:
                    to_visit.append(node.id)
    return included


def peer_remove_unused_imports(tree, needed_functions):
    recorded = {}
    for statement in tree.body:
        if isinstance(statement, ast.Import):
            recorded[statement] = statement.names
        elif isinstance(statement, ast.ImportFrom):
            future = statement.module == "__future__" and not statement.level
            star = any(alias.name == "*" for alias in statement.names)
            recorded[statement] = None if future or star else statement.names
    if not recorded:
        return
    used = set()
    for name in needed_functions:
        for statement in tree.body:
            if isinstance(statement, ast.FunctionDef) and statement.name == name:
                for node in ast.walk(statement):
                    if isinstance(node, ast.Name):
                        used.add(node.id)
                    elif isinstance(node, ast.Attribute):
                        parts, link = [], node
                        while isinstance(link, ast.Attribute):
                            parts.append(link.attr)
                            link = link.value
                        if isinstance(link, ast.Name):
                            path = link.id
                            used.add(path)
                            for part in reversed(parts):
                                path += "." + part
                                used.add(path)
    new_body = []
    for statement in tree.body:
        if statement not in recorded or recorded[statement] is None:
            new_body.append(statement)
            continue
        table = {}
        for alias in recorded[statement]:
            table[alias.asname or alias.name] = (alias.name, alias)
        plain = isinstance(statement, ast.Import)
        kept = [
            alias
            for key, (orig, alias) in table.items()
            if key in used or orig in used or (plain and not alias.asname and orig.split(".")[0] in used)
        ]
        if not kept:
            continue
        if plain:
            new_body.append(ast.Import(names=kept))
        else:
            new_body.append(ast.ImportFrom(module=statement.module, names=kept, level=statement.level))
    tree.body = new_body


def peer_load(source_code, function_name):
    tree = ast.parse(source_code)
    imports = [node for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom))]
    selected = next(node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == function_name)
    func_map = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    func_map[function_name] = selected
    helpers = peer_dependencies(ast.Module(body=list(func_map.values()), type_ignores=[]), function_name)
    helpers.discard(function_name)
    body = imports + [
        node for node in tree.body
        if node is selected or (isinstance(node, ast.FunctionDef) and node.name in helpers and func_map[node.name] is node)
    ]
    namespace = dict(builtins.__dict__)
    exec(compile(ast.Module(body=body, type_ignores=[]), filename="<ast>", mode="exec"), namespace)
    return namespace[function_name]


def peer_capture_text(source_code, func_name):
    tree = ast.parse(source_code)
    needed = peer_dependencies(tree, func_name)
    needed.add(func_name)
    filtered, docstring = [], False
    for statement in tree.body:
        if isinstance(statement, (ast.Import, ast.ImportFrom)):
            filtered.append(statement)
        elif isinstance(statement, ast.FunctionDef):
            if statement.name in needed:
                filtered.append(statement)
        elif not docstring and isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant) \
                and isinstance(statement.value.value, str):
            filtered.append(statement)
            docstring = True
    tree.body = filtered
    peer_remove_unused_imports(tree, needed)
    return black.format_str(ast.unparse(tree), mode=black.FileMode())


# ---------------------------------------------------------------------------
# Inputs

def generated_module(functions):
    """A docstring, imports, and a chain of functions where every third one is unreachable."""
    lines = ['"""Generated."""', "from __future__ import annotations", "import os, sys, json, re", "import os.path"]
    lines += [f"from collections import deque as d{index}, OrderedDict as o{index}" for index in range(functions // 10)]
    for index in range(functions):
        callee = f"f{index + 1}" if index + 1 < functions and (index + 1) % 3 else "len"
        lines.append(f"def f{index}(xs, key=None):")
        lines.append(f"    ys = sorted(xs, key=key or abs)")
        lines.append(f"    return {callee}(ys) + len(json.dumps([os.path.sep, str(d{index % max(1, functions // 10)})]))")
    return "\n".join(lines) + "\n"


def median_seconds(action, prepare=None, repeat=15):
    return median_time(action if prepare else (lambda: action(None)), repeat, prepare=prepare)


def report_case(case, size, ours, peer):
    report(f"{case:26s} functions={size:5d}", ours, peer)


def main():
    for size in (30, 300, 1500):
        source = generated_module(size)
        tree = ast.parse(source)

        assert qv_inspect.get_function_dependencies(tree, "f0") == peer_dependencies(tree, "f0")
        report_case("get_function_dependencies", size,
               median_seconds(lambda _: qv_inspect.get_function_dependencies(tree, "f0")),
               median_seconds(lambda _: peer_dependencies(tree, "f0")))

        needed = peer_dependencies(tree, "f0")
        ours_tree, peer_tree = ast.parse(source), ast.parse(source)
        qv_inspect.remove_unused_imports(ours_tree, set(needed))
        peer_remove_unused_imports(peer_tree, needed)
        assert ast.unparse(ours_tree) == ast.unparse(peer_tree)
        report_case("remove_unused_imports", size,
               median_seconds(lambda t: qv_inspect.remove_unused_imports(t, set(needed)), lambda: ast.parse(source)),
               median_seconds(lambda t: peer_remove_unused_imports(t, needed), lambda: ast.parse(source)))

        assert qv_inspect.load_code_from_string(source, "f0")([3, -1]) == peer_load(source, "f0")([3, -1])
        report_case("load_code_from_string", size,
               median_seconds(lambda _: qv_inspect.load_code_from_string(source, "f0")),
               median_seconds(lambda _: peer_load(source, "f0")))

        # The whole capture from the source text on (reading the file is the same for both).
        captured = types.SimpleNamespace(__name__="f0")
        original = qv_inspect.get_full_source_with_imports
        qv_inspect.get_full_source_with_imports = lambda obj: source
        try:
            ours_text = qv_inspect.get_cleaned_module_source(captured)[2]
            assert ours_text == peer_capture_text(source, "f0")
            report_case("get_cleaned_module_source", size,
                   median_seconds(lambda _: qv_inspect.get_cleaned_module_source(captured), repeat=5),
                   median_seconds(lambda _: peer_capture_text(source, "f0"), repeat=5))
        finally:
            qv_inspect.get_full_source_with_imports = original


if __name__ == "__main__":
    main()
