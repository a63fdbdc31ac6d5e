// Import statements as plain text for quelvar_sdk.fast.inspect: writing the
// notebook's import lines, deciding which imported names captured code still
// uses, and expanding attribute paths into the dotted names they may refer to.
// Nothing here touches a Python object, so it can be read and tested apart from
// the syntax-tree code that feeds it; a loop whose length the caller's code
// decides calls the caller's `step` once per item, where the caller looks at
// the signals. Names come as UTF-8 that keeps lone surrogates (a tree built by
// hand may hold them), so equal names have equal bytes and the lines made of
// them decode back to the names as given.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace quelvar::inspect_imports {

/// Texts gathered from the code that is kept: plain names and dotted attribute paths.
using UsedNames = std::unordered_set<std::string>;

/// One `name [as asname]` of an import statement, as written.
struct ImportedName {
    std::string name;    ///< the module path (plain import) or the imported name (`from` import)
    std::string asname;  ///< the `as` name; empty when absent or empty
};

/// One entry of a statement's alias table.
struct AliasEntry {
    std::string alias_name;  ///< the name the statement binds for this alias as the table keys it
    std::string orig_name;   ///< the alias's own `name`
    std::size_t position;    ///< index of the surviving alias in the statement's own list
};

/// The part of a dotted module path before its first ".".
inline std::string root_name(const std::string &dotted) { return dotted.substr(0, dotted.find('.')); }

/// "import a.b as c" for one alias of a plain import.
inline std::string import_line(const ImportedName &alias) {
    std::string line = "import " + alias.name;
    if (!alias.asname.empty()) line += " as " + alias.asname;
    return line;
}

/// "from ..m import x as y, z" for a `from` statement that names a module.
inline std::string from_import_line(long level, const std::string &module, const std::vector<ImportedName> &aliases) {
    std::string line = "from ";
    if (level > 0) line.append(static_cast<std::size_t>(level), '.');
    line += module;
    line += " import ";
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        if (i) line += ", ";
        line += aliases[i].name;
        if (!aliases[i].asname.empty()) line += " as " + aliases[i].asname;
    }
    return line;
}

/// The alias table of one statement, keyed by the bound name in first-seen order.
/// A later alias with the same key takes the earlier one's place, so the
/// rebuilt statement binds each name once. `step()` is called for every
/// alias, before it is compared with the table so far.
template <typename Step>
std::vector<AliasEntry> alias_table(const std::vector<ImportedName> &aliases, Step &&step) {
    std::vector<AliasEntry> table;
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        step();
        AliasEntry entry{aliases[i].asname.empty() ? aliases[i].name : aliases[i].asname, aliases[i].name, i};
        bool replaced = false;
        for (AliasEntry &existing : table) {
            if (existing.alias_name == entry.alias_name) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) table.push_back(std::move(entry));
    }
    return table;
}

/// Whether kept code uses what one alias imports. `plain_import_without_as` is
/// true for `import a.b`, which binds `a`: code that reads `a` needs it even
/// when it never spells out `a.b`.
inline bool alias_is_used(const AliasEntry &entry, bool plain_import_without_as, const UsedNames &used) {
    if (used.count(entry.alias_name) || used.count(entry.orig_name)) return true;
    return plain_import_without_as && used.count(root_name(entry.orig_name)) > 0;
}

/// Adds a, a.b and a.b.c for the attribute path a.b.c, given the root name and
/// the attribute names from the outermost inwards (c, b). `step()` is called
/// for every attribute.
template <typename Step>
void add_dotted_prefixes(const std::string &root, const std::vector<std::string> &outer_to_inner, UsedNames &used,
                         Step &&step) {
    std::string path = root;
    used.insert(path);
    for (auto attribute = outer_to_inner.rbegin(); attribute != outer_to_inner.rend(); ++attribute) {
        step();
        path += '.';
        path += *attribute;
        used.insert(path);
    }
}

}  // namespace quelvar::inspect_imports
