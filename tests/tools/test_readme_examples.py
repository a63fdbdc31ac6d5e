"""The README's example modules build as written and do what the README says.

Each C++ block is taken from README.md as it stands, built on the binding layer
with tools/dev-build.sh (as a module source from outside the package) and
imported from the build's site directory.
"""
import importlib.machinery
import importlib.util
import pathlib
import re
import shutil
import subprocess

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
README = CHECKOUT / "README.md"
HEADINGS = ["## Writing a module", "### Module state"]

# dev-build.sh builds in the project environment with QUELVAR_BUILD_TESTING=ON,
# which also brings the probe module; a run against an installed wheel (make
# check-latest) has no probe and may have no project environment to build in.
pytest.importorskip("quelvar_sdk.fast._binding_probe", exc_type=ModuleNotFoundError,
                    reason="no development build (QUELVAR_BUILD_TESTING=OFF): the examples are built as one is")


def cpp_block(heading):
    """The first ```cpp block of the README section under `heading`, before the next heading of any level."""
    lines = README.read_text(encoding="utf-8").splitlines()
    assert heading in lines, f"README.md has no heading {heading!r}"
    block, other_fence = None, False
    for line in lines[lines.index(heading) + 1:]:
        if block is not None:
            if line == "```":
                return "\n".join(block) + "\n"
            block.append(line)
        elif line.startswith("```"):
            if line == "```cpp" and not other_fence:
                block = []
            else:
                other_fence = not other_fence
        elif re.match(r"#+ ", line) and not other_fence:
            break
    pytest.fail(f"README.md has no complete ```cpp block under {heading!r}")


@pytest.fixture(scope="session")
def readme_modules(tmp_path_factory):
    """The modules of the README's blocks by heading, built together in one build tree."""
    sources = tmp_path_factory.mktemp("readme-sources")
    build = tmp_path_factory.mktemp("readme-build")
    names = {}
    for heading in HEADINGS:
        block = cpp_block(heading)
        declared = re.findall(r"^QV_MODULE\((\w+)\)", block, re.M)
        assert len(declared) == 1, f"the block under {heading!r} declares {declared}, not one module"
        names[heading] = declared[0]
        (sources / f"{declared[0]}.cpp").write_text(block, encoding="utf-8")
    assert len(set(names.values())) == len(names), f"two README modules share a name: {names}"
    result = subprocess.run(["bash", str(CHECKOUT / "tools" / "dev-build.sh"), str(build),
                             *(f"{name}={sources / name}.cpp" for name in names.values())],
                            capture_output=True, text=True)
    if result.returncode != 0:
        pytest.fail("tools/dev-build.sh failed to build the README's modules:\n"
                    + result.stdout[-6000:] + result.stderr[-6000:])
    modules = {}
    for heading, name in names.items():
        # Found in the build's site directory alone, as `import` finds it there.
        spec = importlib.machinery.PathFinder.find_spec(name, [str(build / "site")])
        assert spec is not None, f"{name} was not built into {build / 'site'}"
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules[heading] = module
    yield modules
    # The layer's objects and precompiled header take a hundred MB or more; a
    # loaded module's file may go while the module stays in use.
    shutil.rmtree(build)


@pytest.mark.parametrize("heading", HEADINGS, ids=["writing-a-module", "module-state"])
def test_the_module_says_what_it_holds(readme_modules, heading):
    # "every module has one": a summary line, a blank line, then what it holds.
    doc = readme_modules[heading].__doc__
    assert isinstance(doc, str), doc
    summary, blank, *body = doc.splitlines()
    assert summary.strip() and blank == "" and any(line.strip() for line in body)


def test_writing_a_module(readme_modules, monkeypatch):
    greetings = readme_modules["## Writing a module"]
    assert greetings.greet("Ada") == "Hello, Ada!"
    assert greetings.greet("Ada", times=3) == "Hello, Ada! Hello, Ada! Hello, Ada!"
    assert greetings.greet("Ada", 0) == ""
    assert greetings.Greeter("Ada").name == "Ada"
    # The body reads its global at call time, so a caller can replace it.
    monkeypatch.setattr(greetings, "greeting", "Hi")
    assert greetings.greet(name="Grace", times=2) == "Hi, Grace! Hi, Grace!"


def test_module_state(readme_modules, monkeypatch):
    example = readme_modules["### Module state"]
    assert example.run({"a": [1, 2]}) == '{"a": [1, 2]}'
    monkeypatch.setattr(example, "dumps", repr)
    assert example.run({"a": 1}) == "{'a': 1}"
