#!/usr/bin/env python3
"""Puts each target's C++ sources into unity batches in which no two sources
declare one name differently.

Sources keep helpers of their own at file scope (in unnamed namespaces, or
static), and headers declare names that a helper elsewhere may have too: such
sources cannot share a translation unit. This reads the names that each source
and each project header it includes (at any depth) declare at the start of a
line; the code is formatted with namespaces unindented, so file-scope
declarations start at column 0. Those are functions, variables, types,
aliases, macros and the classes that TEST, TEST_F and TEST_P define.

Two sources clash when one name comes from two places: a source's own helper
and anything else of that name; two headers' types or variables of one name;
or aliases and macros with different definitions. Functions that two headers
declare are overloads and do not clash. A source's own definition of what a
header it includes declares is that header's name. Each source goes into the
first batch that is not full and that it does not clash with; sources keep
their list order within a batch.

usage: unity_groups.py ROOT INPUT OUTPUT BATCH_SIZE
ROOT is the source tree (quoted includes are looked up in the including
file's folder, then there); INPUT holds a line "TARGET<TAB>SOURCE" for each
source; OUTPUT gets a CMake script that sets each source's UNITY_GROUP for its
target.
"""
import os
import re
import sys

_SKIP = re.compile(
    r"^(?:#|//|/\*|\*|}|namespace\s+[\w:]*\s*\{|namespace\s*\{|using\s+namespace\b|extern\s+\"|"
    r"INSTANTIATE_|TYPED_TEST_SUITE|REGISTER_TYPED|BENCHMARK\b|BENCHMARK_MAIN|static_assert\b|"
    r"public:|private:|protected:)")
_INCLUDE = re.compile(r'^#\s*include\s+"([^"]+)"')
_TEST = re.compile(r"^(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)")
# A type's definition; not a forward declaration, a specialisation or a
# qualified name.
_TYPE = re.compile(r"^(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)(?![\w<:])(?!\s*;)")
_TYPE_OTHER = re.compile(r"^(?:struct|class|union|enum)\b")
_NAMESPACE = re.compile(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*\{")
_ALIAS = re.compile(r"^(?:using|namespace)\s+(\w+)\s*=")
_MACRO = re.compile(r"^#\s*define\s+(\w+)")
_USING_DECL = re.compile(r"^using\s+[\w:]+::(\w+)\s*;")
_ATTRIBUTES = re.compile(r"^(?:\[\[[^\]]*\]\]\s*)+")
# A declaration's name: the last unqualified identifier before its first
# '(', '=', '{', '[' or ';'.
_DECL = re.compile(r"^([^(={\[;]*?)(?<![:\w])(~?\w+)\s*(?:<[^()]*>)?\s*([(={\[;])")
_KEYWORDS = {"operator", "return", "if", "for", "while", "switch", "sizeof", "decltype", "alignas", "noexcept",
             "requires", "static_assert", "main", "int", "void", "auto", "char", "bool", "const", "constexpr"}

FUNCTION, OTHER, ALIAS, LOCAL = "function", "other", "alias", "local"
_LOCAL = re.compile(r"^\s+(?:(?:struct|class|enum(?:\s+class)?)\s+(\w+)\s*[{:]|using\s+(\w+)\s*=|"
                    r"(?:static\s+)?(?:constexpr|const)\s[^=({;]*?\b(k[A-Z]\w*)\s*[=({])")


def _strip_template(line):
    """The declaration after a template head on the same line, or ''."""
    depth = 0
    start = line.find("<")
    if start < 0:
        return ""
    for i in range(start, len(line)):
        if line[i] == "<":
            depth += 1
        elif line[i] == ">":
            depth -= 1
            if depth == 0:
                return line[i + 1:].lstrip()
    return ""


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def declarations(text):
    """The quoted includes of `text` and the names it declares at file scope,
    as (name, kind, definition) with the definition only for aliases and
    macros."""
    includes = []
    names = []
    in_comment = False
    # The named namespaces open at this line; an unnamed one adds nothing, as
    # its names are found from the one around it.
    scope = []
    for line in text.splitlines():
        if in_comment:
            if "*/" in line:
                in_comment = False
            continue
        if line.startswith("/*") and "*/" not in line:
            in_comment = True
            continue
        if not line:
            continue
        if line[0].isspace():
            # A type or constant declared in a function may shadow one of
            # file scope elsewhere in the batch, which -Wshadow reports.
            m = _LOCAL.match(line)
            if m:
                local = next(group for group in m.groups() if group)
                for depth in range(len(scope) + 1):
                    names.append((_qualified(scope[:depth], local), LOCAL, None))
            continue
        m = _INCLUDE.match(line)
        if m:
            includes.append(m.group(1))
            continue
        m = _MACRO.match(line)
        if m:
            names.append((m.group(1), ALIAS, " ".join(line[m.end():].split())))
            continue
        if line.startswith("template"):
            line = _strip_template(line)
            if not line:
                continue
        line = _ATTRIBUTES.sub("", line)
        m = _TEST.match(line)
        if m:
            names.append((_qualified(scope, f"{m.group(1)}_{m.group(2)}_Test"), OTHER, None))
            continue
        m = _NAMESPACE.match(line)
        if m:
            scope.append(m.group(1) or "")
            continue
        if line.startswith("}") and "// namespace" in line:
            if scope:
                scope.pop()
            continue
        if _SKIP.match(line):
            continue
        m = _ALIAS.match(line)
        if m:
            names.append((_qualified(scope, m.group(1)), ALIAS, " ".join(line[m.end():].split())))
            continue
        if _USING_DECL.match(line):
            continue
        m = _TYPE.match(line)
        if m:
            names.append((_qualified(scope, m.group(1)), OTHER, None))
            continue
        if _TYPE_OTHER.match(line):
            continue
        m = _DECL.match(line)
        # A qualified name (Class::member, ns::function) defines what a header
        # declared.
        if m and m.group(2) not in _KEYWORDS and not m.group(1).rstrip().endswith("::"):
            names.append((_qualified(scope, m.group(2)), FUNCTION if m.group(3) == "(" else OTHER, None))
    return includes, names


def _qualified(scope, name):
    inner = "::".join(part for part in scope if part)
    return f"{inner}::{name}" if inner else name


def _enclosing(key):
    """The names that `key` hides for code in its namespace: itself, and the
    same name in each namespace around it."""
    parts = key.split("::")
    return ["::".join(parts[:depth] + parts[-1:]) for depth in range(len(parts) - 1, -1, -1)]


_REFERENCE = re.compile(r"(?<![\w:])([A-Za-z_]\w*)::")


def namespaces(text):
    """The namespaces `text` opens (each with the ones around it), and the
    names it uses as namespaces unqualified, each with the namespace the use
    is in: (namespaces, {(scope, name)})."""
    opened = set()
    uses = set()
    scope = []
    for line in text.splitlines():
        m = _NAMESPACE.match(line)
        if m:
            scope.append(m.group(1) or "")
            parts = [part for part in "::".join(scope).split("::") if part]
            for depth in range(1, len(parts) + 1):
                opened.add("::".join(parts[:depth]))
            continue
        if line.startswith("}") and "// namespace" in line:
            if scope:
                scope.pop()
            continue
        if line.lstrip().startswith("//") or "::" not in line:
            continue
        inner = "::".join(part for part in scope if part)
        if inner:
            for name in _REFERENCE.findall(line):
                uses.add((inner, name))
    return opened, uses


def _hidden(uses, seen, declared):
    """Whether a namespace in `declared` that code with `uses` does not see
    itself (`seen`) would hide the namespace one of those uses means: one
    named alike in the namespace of the use or one around it."""
    for inner, name in uses:
        parts = inner.split("::")
        for depth in range(1, len(parts) + 1):
            key = "::".join(parts[:depth] + [name])
            if key in declared and key not in seen:
                return True
    return False


class Reader:
    def __init__(self, root):
        self.root = root
        self.files = {}
        self.closures = {}

    def file(self, path):
        if path not in self.files:
            includes, names = declarations(_read(path))
            found = []
            for include in includes:
                for base in (os.path.dirname(path), self.root):
                    candidate = os.path.normpath(os.path.join(base, include))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            self.files[path] = (found, names)
        return self.files[path]

    def headers(self, path):
        """Every project header `path` includes, at any depth."""
        if path in self.closures:
            return self.closures[path]
        self.closures[path] = set()  # an include cycle ends here
        result = set()
        for header in self.file(path)[0]:
            result.add(header)
            result |= self.headers(header)
        self.closures[path] = result
        return result

    def namespaces(self, source):
        """The namespaces `source` and its headers open, and its own uses."""
        if not hasattr(self, "_namespaces"):
            self._namespaces = {}
        if source not in self._namespaces:
            opened, uses = namespaces(_read(source))
            for header in self.headers(source):
                opened |= namespaces(_read(header))[0]
            self._namespaces[source] = (opened, uses)
        return self._namespaces[source]

    def entries(self, source):
        """name -> set of (origin, kind): where each name `source` sees comes from."""
        entries = {}
        headers = self.headers(source)
        for header in headers:
            for name, kind, definition in self.file(header)[1]:
                origin = "=" + definition if kind == ALIAS else header
                entries.setdefault(name, set()).add((origin, kind))
        for name, kind, definition in self.file(source)[1]:
            if kind == ALIAS:
                entries.setdefault(name, set()).add(("=" + definition, ALIAS))
            elif name in entries:
                continue  # defines what an included header declares
            else:
                # A helper hides the names it shares with the namespaces
                # around its own, for the code in that namespace.
                for key in _enclosing(name):
                    entries.setdefault(key, set()).add((source, kind))
        return entries, headers


def _clash(a, b, headers):
    (origin_a, kind_a), (origin_b, kind_b) = a, b
    if origin_a == origin_b:
        return False
    if LOCAL in (kind_a, kind_b):
        # A local shadows only a type, variable or alias of file scope.
        other = kind_b if kind_a == LOCAL else kind_a
        return other in (OTHER, ALIAS)
    if kind_a == FUNCTION and kind_b == FUNCTION and origin_a in headers and origin_b in headers:
        return False
    return True


def clashes(batch, entries, headers):
    for name, mine in entries.items():
        theirs = batch.get(name)
        if theirs and any(_clash(a, b, headers) for a in mine for b in theirs):
            return True
    return False


def main():
    root, src, out, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    reader = Reader(root)
    targets = {}
    with open(src, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                target, path = line.split("\t", 1)
                targets.setdefault(target, []).append(path)
    lines = []
    for target, sources in targets.items():
        batches = []  # [name -> entries, headers seen, count, [(namespaces, uses) of each source]]
        for path in sources:
            entries, headers = reader.entries(path)
            opened, uses = reader.namespaces(path)
            for index, batch in enumerate(batches):
                if batch[2] < size and not clashes(batch[0], entries, headers | batch[1]) and not any(
                        _hidden(uses, opened, other[0]) or _hidden(other[1], other[0], opened) for other in batch[3]):
                    break
            else:
                batches.append([{}, set(), 0, []])
                index = len(batches) - 1
            batches[index][3].append((opened, uses))
            batch = batches[index]
            for name, mine in entries.items():
                batch[0].setdefault(name, set()).update(mine)
            batch[1].update(headers)
            batch[2] += 1
            lines.append(f'set_property(SOURCE "{path}" TARGET_DIRECTORY {target} '
                         f'PROPERTY UNITY_GROUP "{target}_{index}")')
        lines.append(f"set_property(TARGET {target} PROPERTY UNITY_BUILD_MODE GROUP)")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
