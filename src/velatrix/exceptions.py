"""Exceptions of the velatrix package that callers may want to catch by type."""


class LumoraModelNotSupported(Exception):
    """A Lumora model was opened, but its native runtime cannot serve it here."""


__all__ = ["LumoraModelNotSupported"]
