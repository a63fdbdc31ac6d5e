"""Shared parts of the live shift-detection tests: the serving engine's request
stand-in on the import path, the handler's module, and rich's own console made
wide enough that a printed line is never wrapped."""
import pytest
import rich

from quelvar_sdk.testing import add_serving_engine_standin_to_path

# The handler imports the serving engine's request class by module path; here
# the stand-in answers for it.
add_serving_engine_standin_to_path()


@pytest.fixture(scope="session")
def interceptor():
    from quelvar_sdk.fast.deployment.ood import interceptor

    return interceptor


@pytest.fixture
def wide_console():
    """rich's global console (the one its `print` writes through) at a width that wraps no line."""
    console = rich.get_console()
    saved = dict(console.__dict__)
    rich.reconfigure(width=10_000, color_system=None, force_terminal=False)
    yield
    console.__dict__.clear()
    console.__dict__.update(saved)


@pytest.fixture
def handler(interceptor, wide_console):
    """A fresh handler, so each test starts with empty stores and no worker."""
    return interceptor.ShiftDetectionRequestHandler()
