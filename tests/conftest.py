"""Shared test set-up. Fixture builders live in tests/fixtures/ and tools/."""

from fixtures.sample_model import sample_model  # noqa: F401  (session-scoped sample .imx)
