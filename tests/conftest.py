"""Shared test set-up. Fixture builders live in tests/fixtures/ and tools/."""
