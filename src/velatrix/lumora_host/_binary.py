"""Location of the native Lumora daemon executable.

No daemon ships with this package and none is looked for: the answer is always
that there is none.
"""
from __future__ import annotations

from typing import Optional


def find_daemon_binary() -> Optional[str]:
    """Path of the native daemon executable, or None when there is none (always)."""
    return None


__all__ = ["find_daemon_binary"]
