"""Shared test set-up. Fixture builders live in tests/fixtures/ and tools/."""

from loguru import logger

import velatrix
from fixtures.sample_model import sample_model  # noqa: F401  (session-scoped sample .imx)

# The package disables its records at import, as a library does; the suite reads them.
logger.enable(velatrix.__name__)
