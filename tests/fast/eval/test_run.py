"""Evaluation by generation: run_eval, its prediction records and the distributed progress callback.

Everything runs for real on the CPU: the tiny local model with an adapter made
by adapter initialisation, a saved chat dataset and its recipe, the
sequence-to-sequence trainer generating greedily or with beams, the real
energy meter (time, and 0 J without a GPU), and two real processes over the
gloo backend. Collaborators are wrapped only to watch what they are handed; the
energy meter is replaced only where a case needs it to fail.
"""
# Imported first: importing the module sets process-wide warning filters, which
# pytest restores after each test, so the import work is checked in a child process.
from quelvar_sdk.fast.eval import run

import datetime
import json
import os
import shutil
import socket
import subprocess
import sys

import numpy as np
import pytest
import torch
from datasets import load_from_disk
from transformers import EvalPrediction, PrinterCallback

from quelvar_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from quelvar_sdk.dto.evaluation import EvalArgs
from quelvar_sdk.fast.train.initialize import initialize_adapter
from quelvar_sdk.testing import TINY_CHAT_TEMPLATE, build_chat_dataset, build_recipe

from clock_support import stopped_datetime
from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, run_under, assert_lines_held

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_ROWS = 5


# ---------------------------------------------------------------------------
# Fixtures: a dataset, its recipe, and an adapter made by adapter initialisation


@pytest.fixture(scope="module", autouse=True)
def one_tensor_thread():
    """The tiny model gains nothing from several threads, and on a busy machine their spinning makes generation
    many times slower; the setting is restored after this module."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(scope="module")
def dataset_path(tmp_path_factory):
    return build_chat_dataset(tmp_path_factory.mktemp("eval-data") / "dataset", train_rows=4, test_rows=TEST_ROWS)


@pytest.fixture(scope="module")
def test_answers(dataset_path):
    return load_from_disk(dataset_path)["test"]["answer"]


@pytest.fixture(scope="module")
def recipe_path(tmp_path_factory):
    return build_recipe(tmp_path_factory.mktemp("eval-recipe") / "recipe")


@pytest.fixture(scope="module")
def adapter_path(tmp_path_factory, tiny_llama_dir, dataset_path, recipe_path):
    """The initialised adapter of a run directory, with its B matrices given weight so it changes the output."""
    from peft import PeftModel
    from transformers import AutoModelForCausalLM

    run_dir = tmp_path_factory.mktemp("eval-init") / "run"
    initialize_adapter(AdapterArgs(rank=4, alpha=8, layer_selection_percentage=0.5), TrainArgs(dtype="fp32", quantization_bits=None),
                       InitArgs(n_test_samples=2), tiny_llama_dir, dataset_path, recipe_path, run_id="eval",
                       run_dir=os.fspath(run_dir))
    initialised = os.path.join(run_dir, "init")
    model = PeftModel.from_pretrained(AutoModelForCausalLM.from_pretrained(tiny_llama_dir), initialised)
    # Both factors come from one seeded generator: the A matrices the initialiser drew from the global generator
    # depend on which tests ran before, and so would the answers below.
    generator = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for name, parameter in model.named_parameters():
            if "lora_A" in name:
                parameter.copy_(torch.randn(parameter.shape, generator=generator) * parameter.shape[1] ** -0.5)
            elif "lora_B" in name:
                parameter.copy_(torch.randn(parameter.shape, generator=generator) * 0.5)
    trained = os.fspath(tmp_path_factory.mktemp("eval-adapter") / "adapter")
    model.save_pretrained(trained)
    return trained


class Watch:
    """Wraps the trainer, its arguments and the model loader to keep what a run made and handed on."""

    def __init__(self, monkeypatch):
        self.trainers, self.argument_keywords, self.loads = [], [], []
        watch = self

        class WatchedTrainer(run.Seq2SeqTrainer):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                watch.trainers.append(self)

        real_arguments = run.Seq2SeqTrainingArguments

        def watched_arguments(**keywords):
            watch.argument_keywords.append(keywords)
            return real_arguments(**keywords)

        real_loader = run.load_model_for_evaluation

        def watched_loader(*args, **kwargs):
            watch.loads.append((args, kwargs))
            bundle = real_loader(*args, **kwargs)
            watch.bundle = bundle
            return bundle

        monkeypatch.setattr(run, "Seq2SeqTrainer", WatchedTrainer)
        monkeypatch.setattr(run, "Seq2SeqTrainingArguments", watched_arguments)
        monkeypatch.setattr(run, "load_model_for_evaluation", watched_loader)

    @property
    def trainer(self):
        (trainer,) = self.trainers
        return trainer


def evaluate(run_dir, model_path, adapter_path, dataset_path, recipe_path, **settings):
    eval_args = EvalArgs(dtype="fp32", quantization_bits=None, **settings)
    return run.run_eval(os.fspath(run_dir), eval_args, dataset_path, {"path": model_path}, {"path": adapter_path},
                        recipe_path, {"client": "unused"}, "unused name")


def generate_alone(model, tokenizer, rows, max_new_tokens, **options):
    """What the model with its adapter answers each test row given alone (no padding), decoded as records are.

    Generation stops only at the tokenizer's end-of-sequence id, as in an
    evaluation, not at the model's own list of stop ids."""
    answers = []
    for row in rows:
        messages = ([{"role": "system", "content": row["system"]}] if row["system"] else []) + [
            {"role": "user", "content": row["question"]}]
        prompt = tokenizer.apply_chat_template(messages, add_generation_prompt=True, return_tensors="pt",
                                               return_dict=True)
        with torch.no_grad():
            output = model.generate(**prompt, max_new_tokens=max_new_tokens, do_sample=False,
                                    pad_token_id=tokenizer.pad_token_id, eos_token_id=tokenizer.eos_token_id,
                                    **options)
        new_tokens = output[0, prompt["input_ids"].shape[1]:]
        answers.append((len(new_tokens), tokenizer.decode(new_tokens, skip_special_tokens=True).strip()))
    return answers


# ---------------------------------------------------------------------------
# One greedy run, longer than the library's default of 20 new tokens


@pytest.fixture(scope="module")
def greedy_run(tmp_path_factory, tiny_llama_dir, adapter_path, dataset_path, recipe_path):
    with pytest.MonkeyPatch.context() as monkeypatch:
        watch = Watch(monkeypatch)
        capture = CapturedOutput(monkeypatch)
        records, stat = evaluate(tmp_path_factory.mktemp("greedy") / "run", tiny_llama_dir, adapter_path,
                                 dataset_path, recipe_path, batch_size=1, num_beams=1, max_new_tokens=24)
    return dict(records=records, stat=stat, watch=watch, output=capture.text())


class CapturedOutput:
    """Sends rich's default console to a buffer for the duration of a module fixture (capsys is per test)."""

    def __init__(self, monkeypatch):
        import io

        import rich

        self.buffer = io.StringIO()
        # The console's own stream, which is unset while it writes to whatever sys.stdout is.
        monkeypatch.setattr(rich.get_console(), "_file", self.buffer)

    def text(self):
        return self.buffer.getvalue()


def test_greedy_records_carry_the_generated_answer_and_the_reference(greedy_run, test_answers, tiny_llama_dir,
                                                                      adapter_path, dataset_path):
    from peft import PeftModel
    from transformers import AutoModelForCausalLM, AutoTokenizer

    records = greedy_run["records"]
    assert [record["id"] for record in records] == list(range(TEST_ROWS))
    assert all(type(record["id"]) is int and list(record) == ["id", "prediction", "label"] for record in records)
    assert [record["label"] for record in records] == test_answers

    model = PeftModel.from_pretrained(AutoModelForCausalLM.from_pretrained(tiny_llama_dir), adapter_path).eval()
    tokenizer = AutoTokenizer.from_pretrained(tiny_llama_dir)
    expected = generate_alone(model, tokenizer, load_from_disk(dataset_path)["test"], max_new_tokens=24)
    # Some answers run to the full 24 tokens, past the library's default of 20, so the setting reached generation.
    assert max(length for length, _ in expected) == 24
    assert [record["prediction"] for record in records] == [text for _, text in expected]
    assert all(record["prediction"] == record["prediction"].strip() for record in records)


def test_greedy_statistics(greedy_run, tiny_llama_dir, adapter_path):
    from peft import PeftModel
    from transformers import AutoModelForCausalLM

    stat = greedy_run["stat"]
    assert list(stat) == ["num_params", "num_samples", "evaluation_time_seconds", "total_energy_joules", "gpu_count"]
    model = PeftModel.from_pretrained(AutoModelForCausalLM.from_pretrained(tiny_llama_dir), adapter_path)
    assert stat["num_params"] == sum(value.numel() for value in model.state_dict().values())
    assert stat["num_samples"] == TEST_ROWS
    assert isinstance(stat["evaluation_time_seconds"], float) and stat["evaluation_time_seconds"] > 0
    # No GPU here: the meter measures time over an empty device list and reports no energy.
    assert stat["total_energy_joules"] == 0
    assert stat["gpu_count"] == 0


def test_greedy_trainer_settings(greedy_run, tiny_llama_dir, dataset_path, adapter_path):
    watch = greedy_run["watch"]
    trainer = watch.trainer
    (keywords,) = watch.argument_keywords
    assert list(keywords) == ["output_dir", "per_gpu_eval_batch_size", "eval_accumulation_steps", "fp16",
                              "fp16_full_eval", "bf16", "bf16_full_eval", "predict_with_generate",
                              "generation_config", "report_to", "remove_unused_columns"]
    assert (keywords["per_gpu_eval_batch_size"], keywords["predict_with_generate"], keywords["report_to"],
            keywords["remove_unused_columns"]) == (1, True, "none", False)
    assert [keywords[flag] for flag in ("fp16", "fp16_full_eval", "bf16", "bf16_full_eval")] == [False] * 4

    installed = trainer.model.generation_config
    tokenizer = watch.bundle.tokenizer
    assert (installed.num_beams, installed.do_sample, installed.max_new_tokens) == (1, False, 24)
    # A single beam leaves early stopping unset: the trainer's strict validation refuses it.
    assert installed.early_stopping is False
    assert installed.eos_token_id == tokenizer.eos_token_id

    kinds = [type(callback) for callback in trainer.callback_handler.callbacks]
    assert PrinterCallback not in kinds
    assert kinds.count(run.DistributedEvaluationProgressCallback) == 1
    assert len(trainer.eval_dataset) == TEST_ROWS and trainer.eval_dataset.eval_mode is True
    (args, kwargs), = watch.loads
    assert args == (tiny_llama_dir, adapter_path, None) and kwargs == {"dtype": torch.float32}


def test_greedy_progress_lines_and_the_returned_list_is_the_hooks(greedy_run):
    lines = greedy_run["output"].splitlines()
    start = lines.index("") + 1
    assert lines[start].startswith("Starting distributed evaluation at ")
    datetime.datetime.strptime(lines[start][len("Starting distributed evaluation at "):], "%Y-%m-%d %H:%M:%S")
    assert lines[start + 1:start + 5] == ["Total samples: 5", "Processes: 1", "Batch size per process: 1",
                                          "Total steps: 5"]

    records = greedy_run["records"]
    hook = greedy_run["watch"].trainer.compute_metrics
    assert hook.__name__ == "compute_metrics"
    before = len(records)
    assert hook(EvalPrediction(predictions=np.zeros((0, 4), dtype=np.int64),
                               label_ids=np.zeros((0, 4), dtype=np.int64))) == {}
    assert len(records) == before
    assert hook(eval_pred=EvalPrediction(predictions=np.array([[1, 2]]), label_ids=np.array([[3, -100]]))) == {}
    assert len(records) == before + 1 and records[-1]["id"] == 3
    del records[before:]


# ---------------------------------------------------------------------------
# Beam search, a capped sample count and padded batches


def test_beam_search_over_capped_samples(tmp_path, monkeypatch, tiny_llama_dir, adapter_path, dataset_path,
                                         recipe_path, test_answers):
    from peft import PeftModel
    from transformers import AutoModelForCausalLM, AutoTokenizer

    watch = Watch(monkeypatch)
    records, stat = evaluate(tmp_path / "run", tiny_llama_dir, adapter_path, dataset_path, recipe_path,
                             batch_size=1, num_beams=2, max_samples=3, max_new_tokens=5)
    installed = watch.trainer.model.generation_config
    assert (installed.num_beams, installed.early_stopping, installed.max_new_tokens) == (2, True, 5)
    assert stat["num_samples"] == 3
    assert [record["id"] for record in records] == [0, 1, 2]
    assert [record["label"] for record in records] == test_answers[:3]

    model = PeftModel.from_pretrained(AutoModelForCausalLM.from_pretrained(tiny_llama_dir), adapter_path).eval()
    tokenizer = AutoTokenizer.from_pretrained(tiny_llama_dir)
    rows = load_from_disk(dataset_path)["test"].select(range(3))
    expected = generate_alone(model, tokenizer, rows, max_new_tokens=5, num_beams=2, early_stopping=True)
    assert [record["prediction"] for record in records] == [text for _, text in expected]


# ---------------------------------------------------------------------------
# Pad equal to end of sequence, with the end-of-sequence token inside the chat template


@pytest.fixture(scope="module")
def pad_is_eos_model(tmp_path_factory, tiny_llama_dir):
    """The tiny model with a tokenizer that pads with its end-of-sequence token, which also closes every turn."""
    from transformers import AutoTokenizer

    path = tmp_path_factory.mktemp("pad-is-eos") / "model"
    shutil.copytree(tiny_llama_dir, path)
    tokenizer = AutoTokenizer.from_pretrained(path)
    tokenizer.pad_token = tokenizer.eos_token
    tokenizer.chat_template = TINY_CHAT_TEMPLATE.replace("<|eot_id|>", "{{ eos_token }}")
    tokenizer.save_pretrained(path)
    for name in ("config.json", "generation_config.json"):
        with open(path / name) as file:
            config = json.load(file)
        config["pad_token_id"] = tokenizer.eos_token_id
        with open(path / name, "w") as file:
            json.dump(config, file)
    return os.fspath(path)


@pytest.fixture(scope="module")
def pad_is_eos_run(tmp_path_factory, pad_is_eos_model, adapter_path, dataset_path, recipe_path):
    with pytest.MonkeyPatch.context() as monkeypatch:
        watch = Watch(monkeypatch)
        records, stat = evaluate(tmp_path_factory.mktemp("pad-is-eos-run") / "run", pad_is_eos_model, adapter_path,
                                 dataset_path, recipe_path, batch_size=2, max_samples=4, max_new_tokens=6)
    return dict(records=records, stat=stat, watch=watch)


def test_pad_is_eos_batches_of_two_prompt_lengths(pad_is_eos_run, test_answers):
    watch = pad_is_eos_run["watch"]
    trainer, tokenizer = watch.trainer, watch.bundle.tokenizer
    assert tokenizer.pad_token_id == tokenizer.eos_token_id
    dataset, collator = trainer.eval_dataset, trainer.data_collator
    lengths = [dataset.get_sample_by_index(index)[1] for index in range(4)]
    assert lengths[0] != lengths[1] and lengths[2] != lengths[3]

    # What the model generated behind each padded batch, cut at the batch's own width.
    expected = []
    for start in (0, 2):
        batch = collator([dataset[start], dataset[start + 1]])
        with torch.no_grad():
            output = trainer.model.generate(input_ids=batch["input_ids"], attention_mask=batch["attention_mask"],
                                            generation_config=trainer.model.generation_config)
        width = batch["input_ids"].shape[1]
        expected += [tokenizer.decode(row[width:], skip_special_tokens=True).strip() for row in output]
    records = pad_is_eos_run["records"]
    assert [record["id"] for record in records] == [0, 1, 2, 3]
    assert [record["prediction"] for record in records] == expected
    assert any(expected)
    assert [record["label"] for record in records] == test_answers[:4]


def rows_of(rows, pad_id):
    """Rows of different lengths padded into one array with `pad_id`, as the trainer gathers them."""
    width = max(len(row) for row in rows)
    return np.array([row + [pad_id] * (width - len(row)) for row in rows], dtype=np.int64)


def test_prediction_records_from_rows_whose_prompt_holds_the_pad_id(pad_is_eos_run, test_answers):
    watch = pad_is_eos_run["watch"]
    hook, tokenizer, dataset = watch.trainer.compute_metrics, watch.bundle.tokenizer, watch.trainer.eval_dataset
    pad = tokenizer.pad_token_id
    prompts, answers = [], []
    for index in (0, 1):
        messages, input_length = dataset.get_sample_by_index(index)
        prompt = tokenizer.apply_chat_template(messages[:-1], add_generation_prompt=True)
        assert len(prompt) == input_length
        prompts.append(prompt)
        answers.append(tokenizer.encode(test_answers[index], add_special_tokens=False))
    # The turns inside the prompt end with the pad id: removing it there would cut into the answer.
    assert pad in prompts[0] and pad in prompts[1]

    predictions = [
        [pad, pad, pad] + prompts[0] + answers[0] + [pad],         # left padding, a pad (end of sequence) after
        prompts[1] + [pad, pad] + answers[1],                      # right padding between prompt and answer
        [-100] + prompts[0][:4] + [-100] + prompts[0][4:] + [-100] + answers[0] + [-100],
        [pad] + prompts[1],                                        # nothing generated
        prompts[0][:-2],                                           # shorter than its prompt
        prompts[0] + answers[0],                                   # surplus row: no label row goes with it
    ]
    labels = [[index] + [-100] * 3 for index in (0, 1, 0, 1, 0)]
    before = list(pad_is_eos_run["records"])
    returned = hook(EvalPrediction(predictions=rows_of(predictions, -100), label_ids=np.array(labels)))
    added = pad_is_eos_run["records"][len(before):]
    del pad_is_eos_run["records"][len(before):]
    assert returned == {}
    assert added == [
        {"id": 0, "prediction": test_answers[0], "label": test_answers[0]},
        {"id": 1, "prediction": test_answers[1], "label": test_answers[1]},
        {"id": 0, "prediction": test_answers[0], "label": test_answers[0]},
        {"id": 1, "prediction": "", "label": test_answers[1]},
        {"id": 0, "prediction": "", "label": test_answers[0]},
    ]
    assert all(type(record["id"]) is int for record in added)


def test_prediction_records_with_a_tokenizer_without_pad(pad_is_eos_run, test_answers):
    watch = pad_is_eos_run["watch"]
    hook, tokenizer, dataset = watch.trainer.compute_metrics, watch.bundle.tokenizer, watch.trainer.eval_dataset
    messages, input_length = dataset.get_sample_by_index(2)
    prompt = tokenizer.apply_chat_template(messages[:-1], add_generation_prompt=True)
    answer = tokenizer.encode(test_answers[2], add_special_tokens=False)
    records = pad_is_eos_run["records"]
    before = len(records)
    saved = tokenizer.pad_token
    tokenizer.pad_token = None
    try:
        assert tokenizer.pad_token_id is None
        # Nothing is taken for padding: the prompt's own end-of-sequence ids count towards the cut.
        hook(EvalPrediction(predictions=np.array([prompt + answer]), label_ids=np.array([[np.int64(2), -100]])))
    finally:
        tokenizer.pad_token = saved
    (record,) = records[before:]
    del records[before:]
    assert record == {"id": 2, "prediction": test_answers[2], "label": test_answers[2]}


# ---------------------------------------------------------------------------
# Choices made before loading, and the failure path


class StopAfterLoading(Exception):
    pass


DTYPE_CASES = [
    # dtype text, quantisation bits, (fp16 flags, bf16 flags), compute dtype
    ("fp16", None, (True, False), torch.float16),
    ("fp32", 4, (False, False), torch.float32),
    ("FP16", 8, (False, False), torch.float32),
    ("fp16", 0, (True, False), torch.float16),
]


@pytest.mark.parametrize("dtype, bits, flags, compute_dtype", DTYPE_CASES)
def test_precision_and_quantisation_choice(tmp_path, monkeypatch, capsys, dtype, bits, flags, compute_dtype):
    watch = Watch(monkeypatch)

    def loader_that_stops(*args, **kwargs):
        watch.loads.append((args, kwargs))
        raise StopAfterLoading("stopped after loading")

    monkeypatch.setattr(run, "load_model_for_evaluation", loader_that_stops)
    eval_args = EvalArgs(dtype=dtype, quantization_bits=bits)
    with pytest.raises(StopAfterLoading):
        run.run_eval(os.fspath(tmp_path), eval_args, "data", {"path": "base"}, {"path": "adapter"}, "recipe", None,
                     None)
    assert capsys.readouterr().out == "Error in evaluation: stopped after loading\n"
    (keywords,) = watch.argument_keywords
    assert (keywords["fp16"], keywords["fp16_full_eval"]) == (flags[0], flags[0])
    assert (keywords["bf16"], keywords["bf16_full_eval"]) == (flags[1], flags[1])
    (args, kwargs), = watch.loads
    assert args[:2] == ("base", "adapter") and kwargs == {"dtype": compute_dtype}
    if bits is None:
        assert args[2] is None
    else:
        assert args[2].load_in_4bit is True and args[2].bnb_4bit_compute_dtype == compute_dtype


def test_bf16_asks_for_bfloat16_flags(tmp_path, monkeypatch, capsys):
    import transformers.training_args

    watch = Watch(monkeypatch)

    def loader_that_stops(*args, **kwargs):
        watch.loads.append((args, kwargs))
        raise StopAfterLoading("stopped after loading")

    monkeypatch.setattr(run, "load_model_for_evaluation", loader_that_stops)
    # The trainer's arguments refuse bfloat16 without a GPU that computes in it; the check is told there is one,
    # as on a machine with such a GPU, so the load is reached here too.
    monkeypatch.setattr(transformers.training_args, "is_torch_bf16_gpu_available", lambda: True)
    with pytest.raises(StopAfterLoading):
        run.run_eval(os.fspath(tmp_path), EvalArgs(dtype="bf16"), "data", {"path": "b"}, {"path": "a"}, "r", None, None)
    assert capsys.readouterr().out == "Error in evaluation: stopped after loading\n"
    (keywords,) = watch.argument_keywords
    assert [keywords[flag] for flag in ("fp16", "fp16_full_eval", "bf16", "bf16_full_eval")] == [False, False,
                                                                                                  True, True]
    (args, kwargs), = watch.loads
    assert args[:2] == ("b", "a") and kwargs == {"dtype": torch.bfloat16}
    assert args[2].load_in_4bit is True and args[2].bnb_4bit_compute_dtype == torch.bfloat16


@pytest.mark.parametrize("model, adapter, missing", [({}, {"path": "a"}, "model"), ({"path": "m"}, {}, "adapter")])
def test_missing_path_is_reported_and_raised(tmp_path, monkeypatch, capsys, model, adapter, missing):
    loads = []
    monkeypatch.setattr(run, "load_model_for_evaluation", lambda *a, **k: loads.append(a))
    with pytest.raises(KeyError) as caught:
        run.run_eval(os.fspath(tmp_path), EvalArgs(dtype="fp32"), "data", model, adapter, "recipe", None, None)
    assert caught.value.args == ("path",)
    assert capsys.readouterr().out == "Error in evaluation: 'path'\n"
    assert loads == []


# Error texts are outside text: rich's print shows them as written and never reads them as markup.
BRACKETED = ["'/models/[/x]' is missing", "names must match [a-z]+", "[bold]plain[/bold]"]


@pytest.mark.parametrize("message", BRACKETED)
def test_failure_line_shows_the_error_text_as_written(tmp_path, monkeypatch, capsys, message):
    def failing_loader(*args, **kwargs):
        raise ValueError(message)

    monkeypatch.setattr(run, "load_model_for_evaluation", failing_loader)
    with pytest.raises(ValueError) as caught:
        run.run_eval(os.fspath(tmp_path), EvalArgs(dtype="fp32"), "data", {"path": "m"}, {"path": "a"}, "r", None, None)
    assert str(caught.value) == message
    assert capsys.readouterr().out == f"Error in evaluation: {message}\n"


def test_failure_line_is_printed_while_the_error_is_handled(tmp_path, monkeypatch):
    printed = []

    def failing_print(line):
        printed.append((line, sys.exception()))
        raise OSError("output closed")

    def failing_loader(*args, **kwargs):
        raise StopAfterLoading("bad path [/x]")

    monkeypatch.setattr(run, "print", failing_print)
    monkeypatch.setattr(run, "load_model_for_evaluation", failing_loader)
    with pytest.raises(OSError, match="output closed") as caught:
        run.run_eval(os.fspath(tmp_path), EvalArgs(dtype="fp32"), "data", {"path": "m"}, {"path": "a"}, "r", None, None)
    original = caught.value.__context__
    assert isinstance(original, StopAfterLoading) and original.__context__ is None
    assert printed == [("Error in evaluation: bad path \\[/x]", original)]


def test_run_eval_signature():
    import inspect

    assert list(inspect.signature(run.run_eval).parameters) == [
        "run_dir", "eval_args", "dataset_path", "model", "adapter", "recipe_path", "client_params", "eval_name"]
    assert run.run_eval.__annotations__ == {"eval_args": "EvalArgs"}
    assert run.run_eval.__defaults__ is None
    with pytest.raises(TypeError) as caught:
        run.run_eval("a", EvalArgs(), "b", {}, {}, "c")
    assert str(caught.value) == "run_eval() takes exactly 8 positional arguments (6 given)"


def test_eval_args_default_length_and_validation():
    assert EvalArgs().max_new_tokens == 512
    assert EvalArgs.model_validate({"batch_size": 2}).max_new_tokens == 512
    assert EvalArgs(max_new_tokens=7).max_new_tokens == 7


# ---------------------------------------------------------------------------
# Processes: the import work, a failing evaluation inside a group, two processes


def child_environment(**extra):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("RANK", "LOCAL_RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT")}
    environment.update(OMP_NUM_THREADS="1", **extra)
    return environment


def run_child(case, paths, environment):
    return subprocess.Popen([sys.executable, os.path.join(HERE, "eval_child.py"), case, json.dumps(paths)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)


def result_of(process, timeout=300):
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, err[-3000:]
    (line,) = [line for line in out.splitlines() if line.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):]), out


def test_import_work_silences_and_binds():
    code = """
import logging, warnings, json
from quelvar_sdk.fast.eval import run
import transformers
from transformers.utils import logging as hf_logging
names = ["zeus", "zeus.device.gpu.nvidia", "zeus.device.cpu.rapl", "zeus.monitor.energy", "zeus.utils.framework"]
loggers = [logging.getLogger(name) for name in names]
print(json.dumps({
    "levels": [logger.level for logger in loggers],
    "handlers": [logger.handlers == [run.null_handler] for logger in loggers],
    "propagate": [logger.propagate for logger in loggers],
    "null": type(run.null_handler).__name__,
    "first_filter": [warnings.filters[0][0], warnings.filters[0][2].__name__],
    "verbosity": hf_logging.get_verbosity(),
    "bars": hf_logging.is_progress_bar_enabled(),
    "bound": [name for name in vars(run) if not name.startswith("__")],
}))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                            env=child_environment())
    assert result.returncode == 0, result.stderr
    observed = json.loads(result.stdout.splitlines()[-1])
    assert observed["levels"] == [50] * 5
    assert observed["handlers"] == [True] * 5
    assert observed["propagate"] == [False] * 5
    assert observed["null"] == "NullHandler"
    assert observed["first_filter"] == ["ignore", "Warning"]
    assert observed["verbosity"] == 40 and observed["bars"] is False
    assert observed["bound"] == [
        "os", "atexit", "logging", "warnings", "datetime", "torch", "dist", "transformers", "Seq2SeqTrainer",
        "Seq2SeqTrainingArguments", "GenerationConfig", "BitsAndBytesConfig", "TrainerCallback", "PrinterCallback",
        "EvalPrediction", "disable_progress_bar", "print", "Progress", "TextColumn", "BarColumn",
        "TimeElapsedColumn", "TimeRemainingColumn", "Live", "ZeusMonitor", "EvalArgs", "load_model_for_evaluation",
        "load_model_for_training", "load_dataset", "null_handler", "DistributedEvaluationProgressCallback",
        "run_eval"]


def test_module_binds_the_real_collaborators():
    import rich
    import zeus.monitor

    from quelvar_sdk.fast.train import dataset
    from quelvar_sdk.utils import model

    assert run.ZeusMonitor is zeus.monitor.ZeusMonitor
    assert run.print is rich.print
    assert run.load_dataset is dataset.load_dataset
    assert run.load_model_for_evaluation is model.load_model_for_evaluation
    assert run.load_model_for_training is model.load_model_for_training
    assert run.EvalArgs is EvalArgs
    assert run.dist is torch.distributed


def test_failures_inside_a_process_group(tmp_path, tiny_llama_dir, adapter_path, dataset_path, recipe_path):
    paths = {"run": os.fspath(tmp_path / "run"), "dataset": dataset_path, "model": tiny_llama_dir,
             "adapter": adapter_path, "recipe": recipe_path}
    observed, out = result_of(run_child("failures", paths, child_environment()))
    assert observed == {
        "missing path": {"raised": ["KeyError", "'path'"], "group_after_run": False},
        "meter fails": {"raised": ["RuntimeError", "meter unreadable"], "group_after_run": False},
        # An interrupt is no evaluation error: no line, and the group stays.
        "interrupt": {"raised": ["KeyboardInterrupt", "stop"], "group_after_run": True},
    }
    sections = out.split("== ")
    assert "Error in evaluation: 'path'" in sections[1]
    assert "Error in evaluation: meter unreadable" in sections[2]
    assert "Error in evaluation" not in sections[3]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_two_processes_over_gloo(tmp_path, tiny_llama_dir, adapter_path, dataset_path, recipe_path, test_answers):
    paths = {"run": os.fspath(tmp_path / "run"), "dataset": dataset_path, "model": tiny_llama_dir,
             "adapter": adapter_path, "recipe": recipe_path}
    port = str(free_port())
    processes = [run_child("evaluate", paths, child_environment(
        RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE="2", MASTER_ADDR="127.0.0.1", MASTER_PORT=port))
        for rank in (0, 1)]
    try:
        (main, main_out), (other, other_out) = [result_of(process) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()

    # The display and its start lines only on the main process.
    assert "Starting distributed evaluation at " in main_out and "Processes: 2\n" in main_out
    assert "Starting distributed evaluation" not in other_out and "Evaluating (" not in other_out

    # Every numeric metric is the mean of the two processes' own values, on both.
    numeric = [key for key, value in main["before"].items() if isinstance(value, (int, float))
               and value == value]
    assert "eval_runtime" in numeric
    for key in numeric:
        mean = (main["before"][key] + other["before"][key]) / 2
        assert main["after"][key] == pytest.approx(mean, rel=1e-5), key
        assert other["after"][key] == pytest.approx(mean, rel=1e-5), key

    # The trainer gathers every process's rows, so each process holds a record of every sample.
    for observed in (main, other):
        ids = sorted({record["id"] for record in observed["records"]})
        assert ids == list(range(TEST_ROWS))
        assert all(record["label"] == test_answers[record["id"]] for record in observed["records"])
        assert observed["stat"]["num_samples"] == TEST_ROWS and observed["stat"]["gpu_count"] == 0
        # The group lives on after a successful run; the exit handler leaves it.
        assert observed["group_after_run"] is True
    assert main["records"] == other["records"]


# ---------------------------------------------------------------------------
# The progress callback on its own


@pytest.fixture
def callbacks(monkeypatch):
    """Makes callbacks in a process without launcher variables, and stops their displays afterwards."""
    monkeypatch.delenv("LOCAL_RANK", raising=False)
    monkeypatch.delenv("WORLD_SIZE", raising=False)
    made = []

    def make(*args, **kwargs):
        callback = run.DistributedEvaluationProgressCallback(*args, **kwargs)
        made.append(callback)
        return callback

    yield make
    for callback in made:
        callback.cleanup()


@pytest.mark.parametrize("samples, batch_size, steps, samples_text", [
    (1000, 8, 125, "1,000"), (10, 4, 3, "10"), (0, 4, 0, "0"), (12345, 1, 12345, "12,345")])
def test_main_process_display(callbacks, capsys, samples, batch_size, steps, samples_text):
    callback = callbacks(samples, batch_size)
    lines = capsys.readouterr().out.splitlines()
    start = lines.index("") + 1
    assert lines[start + 1:start + 5] == [f"Total samples: {samples_text}", "Processes: 1",
                                          f"Batch size per process: {batch_size}", f"Total steps: {steps}"]
    assert lines[start] == "Starting distributed evaluation at " + callback.start_time.strftime("%Y-%m-%d %H:%M:%S")
    assert callback.is_main_process is True and callback.world_size == 1
    assert callback.last_update_time == callback.start_time
    (task,) = callback.progress.tasks
    assert callback.task_id == task.id
    assert (task.description, task.total, task.completed) == ("[cyan]Evaluating (1 processes)", steps, 0)
    assert callback.live.is_started and callback.live.get_renderable() is callback.progress
    assert [type(column).__name__ for column in callback.progress.columns] == [
        "TextColumn", "BarColumn", "TextColumn", "TimeElapsedColumn", "TimeRemainingColumn"]
    assert callback.progress.live.transient is True


def test_other_process_draws_and_counts_nothing(callbacks, monkeypatch, capsys):
    monkeypatch.setenv("LOCAL_RANK", "1")
    monkeypatch.setenv("WORLD_SIZE", "2")
    callback = callbacks(10, 2)
    callback.on_prediction_step(None, None, None)
    assert capsys.readouterr().out == ""
    assert (callback.is_main_process, callback.world_size, callback.current_step) == (False, 2, 0)
    assert (callback.progress, callback.live, callback.task_id, callback.start_time) == (None, None, None, None)
    metrics = {"eval_loss": 3}
    callback.on_evaluate(None, None, None, metrics=metrics)  # no process group here: untouched
    assert metrics == {"eval_loss": 3}


def test_failed_display_set_up(callbacks, capsys):
    callback = callbacks(10, 0)
    assert capsys.readouterr().out == "Warning: Failed to initialize progress bar: integer division or modulo by zero\n"
    assert (callback.progress, callback.task_id, callback.live) == (None, None, None)
    callback.on_prediction_step(None, None, None)
    assert callback.current_step == 1 and capsys.readouterr().out == ""


class Refusing:
    """A display class, clock or display that raises the given text from whatever is asked of it."""

    def __init__(self, message):
        self.message = message

    def __call__(self, *args, **kwargs):
        raise ValueError(self.message)

    def __rsub__(self, other):
        raise ValueError(self.message)

    def stop(self):
        raise ValueError(self.message)


@pytest.mark.parametrize("message", BRACKETED)
@pytest.mark.parametrize("where, prefix", [
    ("set up", "Warning: Failed to initialize progress bar: "),
    ("prediction step", "Warning: Error in prediction step handling: "),
    ("evaluation end", "Warning: Error in evaluation end: "),
])
def test_warning_lines_show_the_error_text_as_written(callbacks, monkeypatch, capsys, where, prefix, message):
    if where == "set up":
        monkeypatch.setattr(run, "Progress", Refusing(message))
    callback = callbacks(8, 4)
    if where == "prediction step":
        callback.last_update_time = Refusing(message)
        callback.on_prediction_step(None, None, None)
    elif where == "evaluation end":
        callback.live.stop()
        capsys.readouterr()  # the display's last drawing
        callback.live = Refusing(message)
        callback.on_evaluate(None, None, None, metrics={})
    assert capsys.readouterr().out.splitlines()[-1] == prefix + message


# Under an output that cannot take an error's text, each line is written with
# replacement and rich goes on writing: the failure line of run_eval (which still
# raises the evaluation's own error, unchanged), and the callback's three
# warning lines, each after the one before.
OUTSIDE_LINES = {
    "run_eval failure": ("""
from quelvar_sdk.dto.evaluation import EvalArgs
from quelvar_sdk.fast.eval import run

def loader(*args, **kwargs):
    raise ValueError(OUTSIDE_TEXT)

run.load_model_for_evaluation = loader
try:
    run.run_eval("run", EvalArgs(dtype="fp32"), "data", {"path": "m"}, {"path": "a"}, "r", None, None)
except ValueError as error:
    assert error.args == (OUTSIDE_TEXT,)
    print("run_eval raised its own error")
""", ["Error in evaluation: {written}", "run_eval raised its own error"]),
    "callback warnings": ("""
from quelvar_sdk.fast.eval import run

class Refusing:
    def __call__(self, *args, **kwargs):
        raise ValueError(OUTSIDE_TEXT)

    def __rsub__(self, other):
        raise ValueError(OUTSIDE_TEXT)

    def stop(self):
        raise ValueError(OUTSIDE_TEXT)

real_progress = run.Progress
run.Progress = Refusing()
run.DistributedEvaluationProgressCallback(8, 4)
run.Progress = real_progress
callback = run.DistributedEvaluationProgressCallback(8, 4)
callback.last_update_time = Refusing()
callback.on_prediction_step(None, None, None)
callback.live.stop()
callback.live = Refusing()
callback.on_evaluate(None, None, None, metrics={})
print("callbacks went on")
""", ["Warning: Failed to initialize progress bar: {written}", "Warning: Error in prediction step handling: {written}",
      "Warning: Error in evaluation end: {written}", "callbacks went on"]),
}


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
@pytest.mark.parametrize("case", list(OUTSIDE_LINES))
def test_lines_with_outside_text_under_strict_outputs(monkeypatch, case, output):
    monkeypatch.delenv("LOCAL_RANK", raising=False)
    monkeypatch.delenv("WORLD_SIZE", raising=False)
    script, expected = OUTSIDE_LINES[case]
    result = run_under(output, script)
    assert_lines_held(result, *(line.format(written=WRITTEN_TEXT[output]) for line in expected))


@pytest.mark.parametrize("arguments, message", [
    ((10, 8.0), "Argument 'eval_batch_size' has incorrect type (expected int, got float)"),
    ((True, 8), "Argument 'total_eval_samples' has incorrect type (expected int, got bool)")])
def test_constructor_argument_types(callbacks, arguments, message):
    with pytest.raises(TypeError) as caught:
        callbacks(*arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("since_update, rewritten", [(5, True), (4.9, False)])
def test_rate_text_every_five_seconds(callbacks, monkeypatch, since_update, rewritten):
    callback = callbacks(400, 4)
    now = datetime.datetime(2024, 5, 1, 12, 0, 0)
    monkeypatch.setattr(run, "datetime", stopped_datetime(now))
    callback.start_time = now - datetime.timedelta(seconds=20)
    callback.last_update_time = before = now - datetime.timedelta(seconds=since_update)
    callback.current_step = 39
    callback.on_prediction_step(None, None, None)
    (task,) = callback.progress.tasks
    assert callback.current_step == 40 and task.completed == 1
    if rewritten:
        assert task.description == "[cyan]Evaluating (1 processes) - 8.0 samples/s"
        assert callback.last_update_time == now
    else:
        assert task.description == "[cyan]Evaluating (1 processes)"
        assert callback.last_update_time == before


def test_failing_step_is_reported(callbacks, capsys):
    callback = callbacks(8, 4)
    capsys.readouterr()
    callback.last_update_time = "not a time"
    callback.on_prediction_step(None, None, None)
    out = capsys.readouterr().out
    assert out.startswith("Warning: Error in prediction step handling: unsupported operand type(s) for -")
    assert callback.current_step == 1


def test_end_of_evaluation_stops_the_display_and_cleanup_repeats(callbacks):
    callback = callbacks(8, 4)
    metrics = {"eval_loss": 2.0, "epoch": 1, "name": "x"}
    callback.on_evaluate(None, None, None, metrics=metrics)
    assert metrics == {"eval_loss": 2.0, "epoch": 1, "name": "x"}
    assert not callback.live.is_started and callback.progress is not None
    callback.cleanup()
    callback.cleanup()


def test_rate_and_duration_texts(callbacks):
    callback = callbacks(1, 1)
    assert callback.calculate_processing_rate(10, datetime.timedelta(0)) == 10000.0
    assert callback.calculate_processing_rate(160, datetime.timedelta(seconds=20)) == 8.0
    with pytest.raises(TypeError):
        callback.calculate_processing_rate(10.0, datetime.timedelta(seconds=1))
    durations = {
        datetime.timedelta(hours=1, minutes=2, seconds=5.5): "1h 2m 5.5s",
        datetime.timedelta(hours=1): "1h 0m 0.0s",
        datetime.timedelta(seconds=65): "1m 5.0s",
        datetime.timedelta(seconds=7): "7.0s",
    }
    assert {duration: callback.format_timedelta(duration) for duration in durations} == durations
