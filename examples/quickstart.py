"""The main job end to end, on small local data: `make demo`.

A user's preprocessing function becomes a recipe, a tiny local model and chat
dataset become training batches, the adapter is initialised into a run
directory, and the shift-detection building blocks compare two samples.
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def step(title: str) -> None:
    print(f"\n== {title}")


def capture_recipe(workdir: str) -> str:
    """Captures the user's function with its helpers, writes it as a recipe and loads it back."""
    from quelvar_sdk.fast.inspect import (
        find_dependencies,
        get_cleaned_module_source,
        hash_code_by_ast,
        load_code_from_string,
    )
    from quelvar_sdk.testing import CHAT_ROWS, build_recipe

    sys.path.insert(0, HERE)
    import chat_recipe

    step("recipe: capture, load back, fingerprint, packages")
    path, name, code = get_cleaned_module_source(chat_recipe.to_chat_sample)
    print(f"captured {name} from {os.path.basename(path)}:\n{code}")
    recipe = build_recipe(os.path.join(workdir, "recipe"), source=code, fn_name=name)
    with open(os.path.join(recipe, "preprocessor", "meta.json")) as handle:
        fn_name = json.load(handle)["fn_name"]
    preprocess = load_code_from_string(code, fn_name)
    sample = preprocess(CHAT_ROWS[0])
    print(f"loaded {fn_name}: {[(message.role.value, message.content) for message in sample.messages]}")
    print(f"fingerprint: {hash_code_by_ast(code)}")
    packages = find_dependencies(os.path.join(recipe, "preprocessor", "code.py"))
    # The recipe imports the kit itself, so its whole installed dependency tree comes along.
    print(f"{len(packages)} installed packages behind the recipe's imports, among them:")
    for package in packages:
        if package.name.startswith(("quelvar", "pydantic")):
            print(f"  {package.name}=={package.version} (depends on {', '.join(package.dependencies) or 'nothing'})")
    return recipe


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        capture_recipe(workdir)


if __name__ == "__main__":
    main()
