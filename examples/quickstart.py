"""The main job end to end, on small local data: `make demo`.

Writes a recipe, loads its preprocessing function back through the native
source-inspection module, runs it on a sample row and fingerprints the code.
"""
import json
import os
import tempfile

from quelvar_sdk.fast.inspect import hash_code_by_ast, load_code_from_string

RECIPE_CODE = '''\
from quelvar_sdk.dto.model import ModelChatInput


def to_chat(row):
    return ModelChatInput(
        messages=[
            {"role": "user", "content": row["question"]},
            {"role": "assistant", "content": row["answer"]},
        ],
        images=[],
    )
'''


def write_recipe(directory: str) -> str:
    preprocessor = os.path.join(directory, "preprocessor")
    os.makedirs(preprocessor, exist_ok=True)
    with open(os.path.join(preprocessor, "code.py"), "w") as handle:
        handle.write(RECIPE_CODE)
    with open(os.path.join(preprocessor, "meta.json"), "w") as handle:
        json.dump({"fn_name": "to_chat"}, handle)
    return directory


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        recipe = write_recipe(os.path.join(workdir, "recipe"))
        with open(os.path.join(recipe, "preprocessor", "code.py")) as handle:
            code = handle.read()
        with open(os.path.join(recipe, "preprocessor", "meta.json")) as handle:
            fn_name = json.load(handle)["fn_name"]

        print("== recipe")
        preprocess = load_code_from_string(code, fn_name)
        sample = preprocess({"question": "What colour is the sky?", "answer": "Blue."})
        print(f"loaded {fn_name}: {[(m.role.value, m.content) for m in sample.messages]}")
        print(f"fingerprint: {hash_code_by_ast(code)}")


if __name__ == "__main__":
    main()
