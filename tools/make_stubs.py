"""Typed stubs (.pyi) of the six extension modules, made by pybind11-stubgen.

    python3 tools/make_stubs.py src          # write src/velatrix/**.pyi (make stubs)
    python3 tools/make_stubs.py --check src  # fail with a diff when they drift

Run with the built modules importable (PYTHONPATH=src). Every documented function's
docstring carries a typed signature after its text signature (native/common/api_docs.hpp);
the generator is told to prefer it over the untyped one inspect gives, and to leave
private names out. What introspection cannot know is added by `override` below, and
nothing else: coroutine methods become `async def` (the asynchronous runtime's overrides
of synchronous methods marked as deliberate), and the instance attributes that hosts
read are declared.
"""

from __future__ import annotations

import argparse
import dataclasses
import difflib
import functools
import importlib
import re
import sys
import tempfile
from pathlib import Path
from typing import Any

from pybind11_stubgen import CLIArgs, Printer, Writer, arg_parser, run, stub_parser_from_args
from pybind11_stubgen.parser.interface import IParser
from pybind11_stubgen.parser.mixins.parse import ExtractSignaturesFromPybind11Docstrings
from pybind11_stubgen.structs import Attribute, Field, Identifier, ResolvedType

MODULES = [
    "velatrix.engine.quillon",
    "velatrix.engine.tessaro",
    "velatrix.engine.framiq",
    "velatrix.lib.generator",
    "velatrix.runtime",
    "velatrix.corvane",
]


def _private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def _from_private_module(member: Any) -> bool:
    module = getattr(member, "__module__", None)
    return isinstance(module, str) and any(_private(part) for part in module.split("."))


# Members the interpreter adds to generic classes and dataclasses; the stub says the same
# with the class statement itself.
_MACHINERY = {"__orig_bases__", "__parameters__"}
_DATACLASS_MACHINERY = {"__dataclass_fields__", "__dataclass_params__", "__match_args__", "__eq__", "__repr__"}
_BARE_GENERICS = {"list": ["typing.Any"], "dict": ["typing.Any", "typing.Any"], "tuple": ["typing.Any", "..."]}


class TidyMembers(IParser):
    """No private names; cached properties as properties; a class kept as a class
    attribute as that; dataclass fields as fields; bare list/dict/tuple parameterised."""

    def handle_module_member(self, path, module, member):
        if _private(path[-1]) or _from_private_module(member):
            return None
        return super().handle_module_member(path, module, member)

    def handle_class_member(self, path, class_, member):
        name = path[-1]
        if _private(name) or name in _MACHINERY:
            return None
        if dataclasses.is_dataclass(class_) and name in _DATACLASS_MACHINERY:
            return None
        if isinstance(member, functools.cached_property):
            return self.handle_property(path, property(member.func, doc=member.__doc__))
        if isinstance(member, type) and not name.startswith("__") and member.__qualname__ != ".".join(path[-2:]):
            origin = f"{member.__module__}.{member.__qualname__}"
            return Field(Attribute(name, None, self.parse_annotation_str(f"typing.ClassVar[type[{origin}]]")),
                         modifier=None)
        return super().handle_class_member(path, class_, member)

    def handle_class(self, path, class_):
        result = super().handle_class(path, class_)
        if result is not None and dataclasses.is_dataclass(class_):
            for f in dataclasses.fields(class_):
                annotation = self._parameterised(ResolvedType(self.handle_type(f.type)))
                result.fields.append(Field(Attribute(Identifier(f.name), None, annotation), modifier=None))
        return result

    def handle_function(self, path, func):
        functions = super().handle_function(path, func)
        for function in functions:
            for arg in function.args:
                arg.annotation = self._parameterised(arg.annotation)
        return functions

    def _parameterised(self, annotation):
        if isinstance(annotation, ResolvedType) and annotation.parameters is None:
            params = _BARE_GENERICS.get(str(annotation.name))
            if params:
                annotation.parameters = [self.parse_annotation_str(p) for p in params]
        return annotation


class PreferTypedDocstrings(IParser):
    """A function with a text signature also has its typed signature in __doc__."""

    def handle_function(self, path, func):
        doc = getattr(func, "__doc__", None)
        if isinstance(doc, str) and getattr(func, "__text_signature__", None):
            parsed = self.parse_function_docstring(Identifier(path[-1]), doc.splitlines())
            if parsed:
                return parsed
        return super().handle_function(path, func)


def make_parser() -> IParser:
    args = arg_parser().parse_args(["--exit-code", *MODULES], namespace=CLIArgs())
    base = type(stub_parser_from_args(args))
    bases = list(base.__bases__)
    bases.insert(bases.index(ExtractSignaturesFromPybind11Docstrings), PreferTypedDocstrings)
    bases.insert(0, TidyMembers)
    return type("Parser", tuple(bases), {})()


_COROUTINE = re.compile(
    r"^(?P<indent>\s*)def (?P<head>\w+\(.*\)) "
    r"-> typing\.Coroutine\[typing\.Any, typing\.Any, (?P<ret>.+)\]:(?P<rest>.*)$")
_ASYNC_ITERATOR = re.compile(r"^\s*def \w+\(.*\) -> typing\.Async(Iterator|Generator)\[")
_CLASS = re.compile(r"^class (\w+)")
_DEF = re.compile(r"^\s*(?:async )?def (\w+)\(")


# Instance attributes that hosts read, which the constructor makes and introspection of
# the class cannot see: (module, class) -> annotated names.
INSTANCE_ATTRIBUTES = {
    ("velatrix.engine.quillon", "ImxContainer"): ["path: str"],
    ("velatrix.runtime", "Velatrix"): [
        "settings: velatrix.config.Settings",
        "generator: velatrix.lib.generator.VelatrixGenerator",
        "video_graph: velatrix.video_graph.VideoGraph | None",
        "muted: threading.Event",
        "interrupt_event: threading.Event",
        "audio_batcher: velatrix.audio.AudioStreamBatcher",
    ],
}
_TYPING_ALIAS = re.compile(r"^(\w+): typing\._\w*Alias$")


def _overrides(module_name: str, class_name: str, method: str) -> bool:
    cls = getattr(importlib.import_module(module_name), class_name, None)
    return isinstance(cls, type) and any(method in vars(base) for base in cls.__mro__[1:-1])


def override(module_name: str, text: str) -> str:
    """Coroutine methods as `async def`, an asynchronous override of a synchronous
    method marked as deliberate, type aliases spelled out, instance attributes added."""
    module = importlib.import_module(module_name)
    out = []
    class_name = None
    pending: list[str] = []
    annotations = [a.split(": ", 1)[1] for (mod, _), attrs in INSTANCE_ATTRIBUTES.items()
                   if mod == module_name for a in attrs]
    imports = {name.rsplit(".", 1)[0] for name in re.findall(r"[\w.]+\.\w+", " ".join(annotations))}
    for line in text.splitlines():
        if line == "from __future__ import annotations":
            out.append(line)
            out.extend(f"import {name}" for name in sorted(imports)
                       if not re.search(rf"^import {name}( as {name})?$", text, re.M))
            continue
        if m := _CLASS.match(line):
            _all_placed(module_name, class_name, pending)
            class_name = m.group(1)
            pending = list(INSTANCE_ATTRIBUTES.get((module_name, class_name), []))
        if m := _TYPING_ALIAS.match(line):
            line = f"{m.group(1)}: typing.TypeAlias = {getattr(module, m.group(1))!r}"
        if line.endswith("__hash__: typing.ClassVar[None] = None"):
            line += "  # type: ignore[assignment]"  # unhashable, as the class says
        was_async = False
        if m := _COROUTINE.match(line):
            line = f"{m['indent']}async def {m['head']} -> {m['ret']}:{m['rest']}"
            was_async = True
        if (was_async or _ASYNC_ITERATOR.match(line)) and class_name and line.startswith(" "):
            name = _DEF.match(line).group(1)
            if _overrides(module_name, class_name, name):
                line += "  # type: ignore[override]"
        out.append(line)
        # The attributes go right after the class docstring.
        if pending and line == '    """' and out[-3] == '    """':
            out.extend(f"    {attr}" for attr in pending)
            pending = []
    _all_placed(module_name, class_name, pending)
    return "\n".join(out) + "\n"


def _all_placed(module_name: str, class_name: str | None, pending: list[str]) -> None:
    if pending:
        raise SystemExit(f"{module_name}.{class_name}: no class docstring to put {pending} after")


def generate() -> dict[Path, str]:
    """The stubs, by path relative to the package's parent directory."""
    with tempfile.TemporaryDirectory() as tmp:
        run(make_parser(), Printer(invalid_expr_as_ellipses=True), MODULES, tmp,
            root_suffix=None, dry_run=False, writer=Writer(stub_ext="pyi"))
        stubs = {}
        for name in MODULES:
            rel = Path(*name.split(".")).with_suffix(".pyi")
            stubs[rel] = override(name, (Path(tmp) / rel).read_text())
    return stubs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", type=Path, help="directory that holds the velatrix package (src)")
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()
    stubs = generate()
    drift = []
    for rel, text in stubs.items():
        path = args.root / rel
        if not args.check:
            path.write_text(text)
            continue
        old = path.read_text() if path.exists() else ""
        if old != text:
            drift.append("".join(difflib.unified_diff(
                old.splitlines(True), text.splitlines(True), str(path), f"{path} (regenerated)")))
    if drift:
        sys.stdout.write("".join(drift))
        print("Stubs are out of step with the modules: run `make stubs` and commit the result.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
