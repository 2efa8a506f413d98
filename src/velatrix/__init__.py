"""velatrix: a streaming talking-avatar runtime.

`Velatrix` (velatrix.runtime) is the synchronous runtime, `AsyncVelatrix`
(velatrix.corvane) the asyncio one. Both are importable from here too; the extension
modules load only when one of them is first asked for, so importing the package stays
cheap.

The package logs through loguru and, as a library should, starts with its records
disabled: `logger.enable("velatrix")` after the import turns them on.
"""

from typing import TYPE_CHECKING, Any

from loguru import logger

logger.disable("velatrix")

__all__ = ["AsyncVelatrix", "Velatrix"]

if TYPE_CHECKING:
    from velatrix.corvane import AsyncVelatrix
    from velatrix.runtime import Velatrix

_HOMES = {"Velatrix": "velatrix.runtime", "AsyncVelatrix": "velatrix.corvane"}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'velatrix' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value
