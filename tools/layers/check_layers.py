#!/usr/bin/env python3
"""Checks that the source tree keeps its layer ladder.

Vumo's code is layered; each layer may use its own layer and the ones below:

    0 base        base/                      shared modules and the file layer
    1 platform    platform/, audio_input_host/, pello-keys/
                                             the only code that talks to the
                                             operating system, X11, GTK, WebKit,
                                             PulseAudio, dlopen and processes
    2 engine      engine_binding/, hub-client/, pello-recorder/
                                             libraries over the platform
    3 app         src/ (but the composition root), ipc/, ui/
                                             the application's modules
    4 root        src/lib/ (start-up and the desktop set-up)
                                             the composition root
    5 entry       entry/                     the executable's entry point

Tests (tests/ and every *_test.cpp) and tools/ sit beside the ladder and may use
any layer; product code never uses them.

Three rules are checked, each on every C/C++ file git knows (or every file below
--root when it is not a git checkout):
  * an #include "..." names a file of the same or a lower layer;
  * an operating-system or toolkit header (<unistd.h>, <sys/...>, <gtk/...>,
    <X11/...>, <pulse/...>, ...) appears only in the platform layer, in base's
    file layer and thread naming, in tools and in tests;
  * GoogleTest and GoogleMock headers appear only in tests;
  * only the entry and the composition root end the process (abort, exit,
    _Exit, quick_exit, terminate): libraries return errors;
and, in every CMakeLists.txt, a target links only libraries of its own layer or
lower.

Inside the application layer more rules hold for product code:
  * nothing but the entry includes the composition root (src/lib/): a helper
    that modules need lives in a module below it;
  * the command surface (ipc/) never includes the application context
    (src/app_context/: the pages, the windows and their capabilities), which
    sits above it; the composition root hands the dispatcher its access check;
  * the modules of src/ (each folder with its own CMakeLists.txt, else the
    top folder below src/) never include each other in a cycle: every cycle is
    named with one include for each of its arrows;
  * the web application's files (ui/src/, ui/shared/; tests aside) never
    import each other in a cycle: a type or hook that two screens share lives
    in a file both import.

Run by the test command (ctest test layers.check). Exit status 0 when the tree
keeps the ladder, 1 with one line per violation.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

LAYERS = ["base", "platform", "engine", "app", "root", "entry"]

# Longest prefix wins; the value is the layer's index in LAYERS.
LAYER_OF_PREFIX = {
    "base/": 0,
    "platform/": 1,
    "audio_input_host/": 1,
    "pello-keys/": 1,
    "engine_binding/": 2,
    "hub-client/": 2,
    "pello-recorder/": 2,
    "src/": 3,
    "ipc/": 3,
    "ui/": 3,
    "src/lib/": 4,
    "entry/": 5,
}
EXEMPT_PREFIXES = ("tests/", "tools/")
COMPOSITION_ROOT = "src/lib/"
# Folders of the application layer and what each never includes, with why.
NEVER_INCLUDES = {
    "ipc/": ("src/app_context/", "the application context, which sits above the command surface; "
                                 "the composition root hands the dispatcher its access check"),
}

# Where the only operating-system and toolkit headers of the product may be.
OS_HEADER_HOMES = ("platform/", "audio_input_host/", "pello-keys/", "base/file/", "base/sync/thread.cpp")

OS_HEADER = re.compile(
    r"""^(?:
        unistd\.h | fcntl\.h | dlfcn\.h | spawn\.h | pthread\.h | signal\.h | poll\.h
      | dirent\.h | pwd\.h | grp\.h | termios\.h | syslog\.h | sched\.h | semaphore\.h
      | sys/.* | linux/.* | netinet/.* | arpa/.* | netdb\.h
      | gtk/.* | gdk/.* | glib\.h | glib/.* | gio/.* | glib-object\.h | gobject/.*
      | X11/.* | webkit2/.* | JavaScriptCore/.* | jsc/.* | libsoup/.*
      | pulse/.* | libayatana-appindicator/.* | libappindicator/.*
    )$""",
    re.VERBOSE,
)
TEST_HEADER = re.compile(r"^(gtest|gmock)/")

# A statement that ends the process.
PROCESS_END = re.compile(r"(?<![\w.>])(?:std::)?(?:abort|exit|_exit|_Exit|quick_exit|terminate)\s*\([^;{}]*\)\s*;")
# Code that may end the process: the entry, the composition root, and the
# engine's fixture backend, which exists only in the engine's test build and
# crashes on purpose when a test model asks it to.
PROCESS_END_HOMES = ("entry/", "src/lib/", "platform/transcribe/fixture_backend.cpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
SKIPPED_PARTS = {"node_modules", "build", "dist", ".git"}


def layer_of(rel: str) -> int | None:
    """The layer of a repository-relative path, None for tests, tools and files outside the ladder."""
    if rel.startswith(EXEMPT_PREFIXES) or rel.endswith(("_test.cpp", "_test.cc")):
        return None
    best = None
    for prefix, layer in LAYER_OF_PREFIX.items():
        if rel.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return best[1] if best else None


def is_test_or_tool(rel: str) -> bool:
    return rel.startswith(EXEMPT_PREFIXES) or rel.endswith(("_test.cpp", "_test.cc"))


def source_files(root: Path) -> list[str]:
    try:
        out = subprocess.run(
            ["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True,
        ).stdout.split("\n")
        files = [f for f in out if f]
    except (OSError, subprocess.CalledProcessError):
        files = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()]
    return sorted(
        f for f in files
        if not SKIPPED_PARTS.intersection(Path(f).parts) and (root / f).is_file()
    )


def resolve_include(root: Path, including: str, name: str) -> str:
    """The repository-relative path an #include "name" means, as the build's include roots do."""
    first = name.split("/", 1)[0] + "/"
    if any(first == p.split("/", 1)[0] + "/" for p in LAYER_OF_PREFIX) or first in EXEMPT_PREFIXES:
        return name  # rooted at the repository (also generated headers such as ipc/surface_types.h)
    if (root / "src" / name).exists() or (root / "src" / first).is_dir():
        return "src/" + name
    return os.path.normpath(str(Path(including).parent / name))


def check_includes(root: Path, files: list[str]) -> list[str]:
    problems = []
    for rel in files:
        if Path(rel).suffix not in SOURCE_SUFFIXES:
            continue
        own = layer_of(rel)
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            code = line.split("//", 1)[0]
            if (own is not None and not rel.startswith(PROCESS_END_HOMES)
                    and PROCESS_END.search(code)):
                problems.append(f"{rel}:{number}: ends the process; only the entry and the composition root may, "
                                "libraries return errors")
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            where = f"{rel}:{number}"
            if quote == "<":
                if OS_HEADER.match(name) and not is_test_or_tool(rel) and not rel.startswith(OS_HEADER_HOMES):
                    problems.append(f"{where}: <{name}> is an operating-system or toolkit header; "
                                    "only platform/ and base's file layer may include one")
                if TEST_HEADER.match(name) and not is_test_or_tool(rel):
                    problems.append(f"{where}: <{name}> belongs to tests; product code never includes it")
                continue
            target = resolve_include(root, rel, name)
            if own is None:
                continue
            if target.startswith("tests/"):
                problems.append(f"{where}: \"{name}\" is test code; product code never includes it")
                continue
            theirs = layer_of(target)
            if target.startswith(COMPOSITION_ROOT) and own < LAYERS.index("root"):
                problems.append(f"{where}: \"{name}\" is in the composition root ({COMPOSITION_ROOT}); "
                                "modules never include it, what they need belongs in a module below")
            elif (barred := next((why for home, (above, why) in NEVER_INCLUDES.items()
                                  if rel.startswith(home) and target.startswith(above)), None)):
                problems.append(f"{where}: \"{name}\" is in {barred}")
            elif theirs is not None and theirs > own:
                problems.append(f"{where}: \"{name}\" is in layer {LAYERS[theirs]}, above this file's "
                                f"layer {LAYERS[own]}")
    return problems


def src_modules(files: list[str]) -> set[str]:
    """The folders below src/ that are modules of their own: each holds a CMakeLists.txt."""
    return {str(Path(f).parent) + "/" for f in files if f.startswith("src/") and Path(f).name == "CMakeLists.txt"}


def module_of(rel: str, modules: set[str]) -> str | None:
    """The src/ module a path belongs to: its nearest folder with a CMakeLists.txt, else its top folder.

    None outside src/ and in the composition root, which includes every module and which no module may
    include (a rule of its own), so that a breach of that rule is not reported again as a cycle."""
    if not rel.startswith("src/") or rel.startswith(COMPOSITION_ROOT):
        return None
    parts = rel.split("/")
    for end in range(len(parts) - 1, 1, -1):
        folder = "/".join(parts[:end]) + "/"
        if folder in modules:
            return folder
    return "/".join(parts[:2]) + "/" if len(parts) > 2 else None


def strongly_connected(graph: dict[str, set[str]]) -> list[list[str]]:
    """The graph's components of two or more nodes that all reach each other (Tarjan), each sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def shortest_cycle(graph: dict[str, set[str]], start: str, within: set[str]) -> list[str]:
    """A shortest path from `start` back to itself inside one component."""
    previous: dict[str, str] = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in sorted(graph.get(node, ())):
                if nxt not in within:
                    continue
                if nxt == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return [start] + list(reversed(path[:-1])) + [start]
                if nxt not in previous:
                    previous[nxt] = node
                    following.append(nxt)
        frontier = following
    return [start, start]


def check_module_cycles(root: Path, files: list[str]) -> list[str]:
    """Product code of the src/ modules includes no module that includes it back, however indirectly."""
    modules = src_modules(files)
    graph: dict[str, set[str]] = {}
    witness: dict[tuple[str, str], str] = {}
    for rel in files:
        if Path(rel).suffix not in SOURCE_SUFFIXES or is_test_or_tool(rel):
            continue
        own = module_of(rel, modules)
        if own is None:
            continue
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) != '"':
                continue
            theirs = module_of(resolve_include(root, rel, m.group(2)), modules)
            if theirs is None or theirs == own:
                continue
            graph.setdefault(own, set()).add(theirs)
            witness.setdefault((own, theirs), f"{rel}:{number} includes \"{m.group(2)}\"")
    problems = []
    for component in strongly_connected(graph):
        cycle = shortest_cycle(graph, component[0], set(component))
        arrows = "; ".join(witness[(a, b)] for a, b in zip(cycle, cycle[1:]))
        problems.append(f"{' -> '.join(m.rstrip('/') for m in cycle)}: modules include each other in a cycle "
                        f"({arrows})")
    return problems


UI_ROOTS = ("ui/src/", "ui/shared/")
UI_SUFFIXES = (".ts", ".tsx")
UI_TEST = re.compile(r"(\.test\.tsx?$|/testing/)")
# Relative imports and re-exports, static or dynamic: `from "./x"`, `import "./x"`, `import("./x")`.
UI_IMPORT = re.compile(r"""(?:\bfrom\s+|^\s*import\s+|\bimport\(\s*)["'](\.{1,2}/[^"']+)["']""", re.M)


def resolve_ui_import(root: Path, including: str, specifier: str) -> str | None:
    """The repository-relative file a relative import names, as the bundler resolves it."""
    base = os.path.normpath(str(Path(including).parent / specifier))
    for candidate in (base + ".ts", base + ".tsx", base + "/index.ts", base + "/index.tsx", base):
        if (root / candidate).is_file():
            return candidate
    return None


def check_ui_cycles(root: Path, files: list[str]) -> list[str]:
    """The web application's files never import each other in a cycle, however indirectly."""
    graph: dict[str, set[str]] = {}
    witness: dict[tuple[str, str], str] = {}
    for rel in files:
        if not rel.startswith(UI_ROOTS) or not rel.endswith(UI_SUFFIXES) or UI_TEST.search(rel):
            continue
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for m in UI_IMPORT.finditer(text):
            target = resolve_ui_import(root, rel, m.group(1))
            if target is None or target == rel or UI_TEST.search(target):
                continue
            graph.setdefault(rel, set()).add(target)
            line = text.count("\n", 0, m.start()) + 1
            witness.setdefault((rel, target), f"{rel}:{line} imports \"{m.group(1)}\"")
    problems = []
    for component in strongly_connected(graph):
        cycle = shortest_cycle(graph, component[0], set(component))
        arrows = "; ".join(witness[(a, b)] for a, b in zip(cycle, cycle[1:]))
        problems.append(f"{' -> '.join(cycle)}: files import each other in a cycle ({arrows})")
    return problems


CMAKE_CALL = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SHARED", "STATIC", "MODULE", "OBJECT", "IMPORTED",
                 "ALIAS", "GLOBAL", "EXCLUDE_FROM_ALL"}


def check_links(root: Path, files: list[str]) -> list[str]:
    """Targets defined in a folder of one layer link only targets of that layer or lower."""
    lists = [f for f in files if Path(f).name == "CMakeLists.txt"]
    target_layer: dict[str, int | None] = {}
    links: list[tuple[str, str, str]] = []
    for rel in lists:
        folder = str(Path(rel).parent) + "/"
        text = re.sub(r"#[^\n]*", "", (root / rel).read_text(encoding="utf-8", errors="replace"))
        for kind, args in CMAKE_CALL.findall(text):
            words = args.split()
            if not words:
                continue
            if kind in ("add_library", "add_executable"):
                target_layer[words[0]] = layer_of(folder)
            else:
                for lib in words[1:]:
                    if lib not in LINK_KEYWORDS and not lib.startswith("$<"):
                        links.append((rel, words[0], lib))
    problems = []
    for rel, target, lib in links:
        own, theirs = target_layer.get(target), target_layer.get(lib)
        if own is None or lib not in target_layer:
            continue
        if theirs is None:
            problems.append(f"{rel}: {target} links {lib}, which is test or tool code")
        elif theirs > own:
            problems.append(f"{rel}: {target} (layer {LAYERS[own]}) links {lib} (layer {LAYERS[theirs]})")
    return problems


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[2],
                        help="the source tree to check (default: this repository)")
    args = parser.parse_args(argv)
    root = args.root.resolve()
    files = source_files(root)
    problems = (check_includes(root, files) + check_links(root, files) + check_module_cycles(root, files)
                + check_ui_cycles(root, files))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} violation(s) of the layer ladder", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
