"""The Lumora host layer reports its native runtime as unavailable."""
import asyncio

import pytest

from velatrix.exceptions import LumoraModelNotSupported
from velatrix.lumora_host import LumoraHostRuntime, is_supported_platform
from velatrix.lumora_host._binary import find_daemon_binary


def test_native_runtime_is_unavailable_here():
    assert issubclass(LumoraModelNotSupported, Exception)
    assert is_supported_platform() is False
    assert find_daemon_binary() is None


def test_create_refuses_with_the_exception_type(tmp_path):
    path = str(tmp_path / "model.imx")
    with pytest.raises(LumoraModelNotSupported, match="not available"):
        asyncio.run(LumoraHostRuntime.create(model_path=path))
    with pytest.raises(LumoraModelNotSupported):
        LumoraHostRuntime()
