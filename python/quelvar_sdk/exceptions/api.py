"""Errors raised by the hub client."""


class ApiException(Exception):
    """The hub answered with an error status."""

    def __init__(self, message: str = "", status_code: int | None = None):
        super().__init__(message)
        self.status_code = status_code


class NotFoundException(ApiException):
    """The hub has no resource at the requested path."""
