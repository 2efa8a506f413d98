"""velatrix: a streaming talking-avatar runtime."""
