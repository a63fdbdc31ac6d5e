"""The main job end to end, on small local data: `make demo`.

A user's preprocessing function becomes a recipe, a tiny local model and chat
dataset become training batches, the adapter is initialised into a run
directory and trained for a few steps while its checkpoints are published to a
local hub, the trained adapter is evaluated by generation over the test split,
the shift-detection building blocks compare two samples, the shift-detection
handler embeds live requests beside a recipe's reference embeddings, and the
collector reports a served model's metrics and shift results to a local hub.
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Every model and dataset of the demo is local; nothing is fetched from a model hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")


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


def training_data(workdir: str, recipe: str) -> dict:
    """The tiny local model and chat dataset, opened through the recipe and collated into one batch."""
    from quelvar_sdk.fast.train.dataset import load_dataset
    from quelvar_sdk.testing import build_chat_dataset, build_tiny_llama
    from quelvar_sdk.utils.model import load_model

    step("training data: tiny model, chat dataset, completion-only batch")
    paths = {
        "model": build_tiny_llama(os.path.join(workdir, "model")),
        "dataset": build_chat_dataset(os.path.join(workdir, "dataset")),
        "recipe": recipe,
    }
    loaded = load_model(paths["model"])
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, recipe, processor=loaded.processor)
    print(f"{len(train)} training rows, {len(test)} test rows; first prompt:\n{train[0]['prompt']}")
    batch = collator([train[index] for index in range(4)])
    print("batch:", {key: tuple(value.shape) for key, value in batch.items()})
    print(f"share of label positions trained: {(batch['labels'] != -100).float().mean():.1%}")
    return paths


def scorer_demonstration() -> None:
    """The output-gradient scorer's own demonstration, run through the launcher as the main program."""
    import subprocess

    step("layer scoring: the gradient scorer's demonstration through the launcher")
    subprocess.run([sys.executable, "-W", "ignore", "-m", "quelvar_sdk.fast.main",
                    "quelvar_sdk.fast.train.layer_scorer.gradient"], check=True)


def initialise_adapter(workdir: str, paths: dict) -> str:
    """Scores the tiny model's linear layers, keeps the best half, estimates the rank, writes the run directory."""
    from quelvar_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
    from quelvar_sdk.fast.train.initialize import initialize_adapter

    step("adapter initialisation: layer scores, rank, run directory")
    args = AdapterArgs(rank="auto", layer_selection_percentage=0.5)
    run_id, run_dir = initialize_adapter(
        args, TrainArgs(dtype="fp32", quantization_bits=None), InitArgs(n_test_samples=4),
        paths["model"], paths["dataset"], paths["recipe"], run_id="demo", run_dir=os.path.join(workdir, "run"))
    print(f"selected layers: {args.target_modules}")
    print(f"rank {args.rank}, alpha {args.alpha}")
    print(f"run directory {os.path.basename(run_dir)} ({run_id}):")
    for folder, _, files in sorted(os.walk(run_dir)):
        for name in sorted(files):
            print(f"  {os.path.relpath(os.path.join(folder, name), run_dir)}")
    return run_dir


def train_adapter(workdir: str, paths: dict, run_dir: str) -> str:
    """Trains the initialised adapter for a few steps; the callbacks keep its statistics and publish its checkpoints.
    Returns the checkpoint directory, which holds the trained adapter."""
    import requests
    from transformers import Trainer, TrainingArguments

    from quelvar_sdk.dto.adapter import AdapterMeta
    from quelvar_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from quelvar_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
    from quelvar_sdk.fast.train.dataset import load_dataset
    from quelvar_sdk.hub import HubClient
    from quelvar_sdk.testing.hub import LocalHub
    from quelvar_sdk.utils.model import load_model_for_training

    step("training: statistics, progress and checkpoints published to a local hub")
    loaded = load_model_for_training(paths["model"], os.path.join(run_dir, "init"))
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, paths["recipe"], processor=loaded.processor)
    with LocalHub(os.path.join(workdir, "hub")) as hub:
        client = HubClient(hub.url, tenant_id=1, project_id=1)
        adapter = client.post("adapters", {"name": "demo-adapter"}, response_class=AdapterMeta)
        # The first display of the process takes the statistics callback's columns.
        stats = StatisticsCollectionCallback(loaded.model)
        checkpoint_dir = os.path.join(run_dir, "output")
        checkpoints = CheckpointAndUploadCallback(client, adapter, "demo-recipe", 1, "tiny-llama", "local", stats,
                                                  output_dir=checkpoint_dir)
        arguments = TrainingArguments(
            output_dir=os.path.join(workdir, "trainer"), max_steps=6, per_device_train_batch_size=2,
            per_device_eval_batch_size=2, eval_strategy="steps", eval_steps=3, logging_steps=1, save_strategy="no",
            report_to="none", remove_unused_columns=False, use_cpu=True, disable_tqdm=True)
        trainer = Trainer(model=loaded.model, args=arguments, train_dataset=train, eval_dataset=test,
                          data_collator=collator, callbacks=[stats, checkpoints])
        try:
            trainer.train()
        except Exception:
            checkpoints.trigger_final_upload_on_error(trainer.state)
            raise
        records = stats.get_all_metrics()
        print(f"kept {len(records['train'])} training and {len(records['eval'])} evaluation records")
        print(f"adapter {adapter.id} on the hub, last revision {checkpoints.adapter.last_revision}; revisions:")
        for revision in client.get(f"adapters/{adapter.id}/revisions"):
            base = f"adapters/{adapter.id}/revisions/{revision['id']}/files"
            files = client.get(base)
            meta = requests.get(client.url(f"{base}/meta.json"), timeout=30).json()
            print(f"  {revision['id']}: {revision['state']}, {len(files)} files, run {meta['state']} "
                  f"at step {meta['completed_steps']} of {meta['total_steps']}")
    return checkpoint_dir


def training_support() -> None:
    """The log buffer, the DeepSpeed configuration and the progress display of a training run."""
    from rich.progress import BarColumn, TextColumn

    from quelvar_sdk.fast.progress import CustomLossColumn, ProgressWrapper
    from quelvar_sdk.fast.train.deepspeed import deepspeed1
    from quelvar_sdk.fast.train.sorvane import AdaptiveLogBuffer

    step("training support: log buffer, DeepSpeed configuration, progress display")
    buffer = AdaptiveLogBuffer(max_size=100)
    for training_step in range(1, 1001):
        buffer.add({"step": training_step, "loss": 1 / training_step})
    records = buffer.to_list()
    print(f"log buffer keeps {len(records)} of 1000 records, every {buffer.skip_factor}th step; last {records[-1]}")
    print(f"deepspeed1: ZeRO stage {deepspeed1['zero_optimization']['stage']}, "
          f"optimizer {deepspeed1['optimizer']['type']}")
    display = ProgressWrapper(TextColumn("{task.description}"), BarColumn(), CustomLossColumn(), expand=True)
    display.start()
    task = display.add_task("[green]Training", total=20)
    for training_step in range(20):
        display.update(task, advance=1, current_loss=f"{1 / (training_step + 1):.4f}")
    display.stop()


def evaluate_adapter(workdir: str, paths: dict, adapter_dir: str) -> None:
    """Generates an answer for every test row with the model and its adapter; a few beside their references."""
    from quelvar_sdk.dto.evaluation import EvalArgs
    from quelvar_sdk.fast.eval.run import run_eval

    step("evaluation: generation over the test split, time and energy")
    eval_args = EvalArgs(batch_size=4, dtype="fp32", quantization_bits=None, num_beams=1, max_new_tokens=12)
    records, stat = run_eval(os.path.join(workdir, "eval"), eval_args, paths["dataset"], {"path": paths["model"]},
                             {"path": adapter_dir}, paths["recipe"], None, "demo")
    print("the tiny model's weights are random and six steps teach it nothing: its answers are noise, not a fault")
    for record in records[:3]:
        print(f"  #{record['id']}: {record['prediction']!r}\n      reference: {record['label']!r}")
    print(f"{stat['num_samples']} samples, {stat['num_params']:,} parameters, "
          f"{stat['evaluation_time_seconds']:.1f} s, {stat['total_energy_joules']} J on {stat['gpu_count']} GPUs")


def shift_detection() -> None:
    """Reference vectors against live vectors, the same and shifted: isolation forest and discrepancy test."""
    import numpy as np

    from quelvar_sdk.fast.algorithms.thornel import IsolationForest
    from quelvar_sdk.fast.algorithms.vantic import vantic_test_with_effect_size

    step("shift detection: isolation forest and discrepancy permutation test")
    rng = np.random.RandomState(0)
    reference = rng.normal(size=(300, 64)).astype(np.float32)
    same = rng.normal(size=(100, 64)).astype(np.float32)
    shifted = (rng.normal(size=(100, 64)) + 0.75).astype(np.float32)
    forest = IsolationForest(n_estimators=100, max_samples=128, random_state=0).fit(reference)
    # The first prediction fixes the threshold: the 10% most isolated reference rows.
    forest.predict(reference)
    for label, live in (("same distribution", same), ("shifted", shifted)):
        outliers = float(np.mean(forest.predict(live) == 1))
        effect, p_value = vantic_test_with_effect_size(reference, live, n_permutations=200, random_state=0)
        print(f"{label:17s}: forest flags {outliers:.0%} as outliers; discrepancy {float(effect):.3f}, p = {p_value:.3f}")


def live_shift_detection(workdir: str, paths: dict) -> None:
    """Reference embeddings of the dataset feed the shift-detection handler, whose live rings fill from requests."""
    import datasets

    from quelvar_sdk.fast.inspect import load_code_from_string
    from quelvar_sdk.fast.ood.embeddings import compute_embeddings
    from quelvar_sdk.testing import (
        add_serving_engine_standin_to_path,
        build_text_embedding_model,
        build_tiny_clip,
        write_reference_files,
    )

    step("live shift detection: reference embeddings, then live requests into the handler")
    text_model = build_text_embedding_model(os.path.join(workdir, "text-embedding-model"))
    image_model = build_tiny_clip(os.path.join(workdir, "clip"))
    with open(os.path.join(paths["recipe"], "preprocessor", "code.py")) as handle:
        code = handle.read()
    with open(os.path.join(paths["recipe"], "preprocessor", "meta.json")) as handle:
        preprocess = load_code_from_string(code, json.load(handle)["fn_name"])
    splits = datasets.load_from_disk(paths["dataset"])
    results = [compute_embeddings(splits[split], preprocess, text_model, image_model) for split in ("train", "test")]
    write_reference_files(paths["recipe"], *results, text_model, image_model)
    print(f"reference: {results[0][0].shape[0]} train and {results[1][0].shape[0]} test text vectors")

    # No serving engine here: its request class comes from the stand-in package.
    add_serving_engine_standin_to_path()
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    from quelvar_sdk.fast.deployment.ood.interceptor import quelvar_shift_detection_handler as handler

    handler.init_models({"demo-model": paths["recipe"]})
    for question in ("What colour is the sky?", "Which colour is snow?", "Tell me about lemons."):
        handler.handle_chat_completion_request(
            ChatCompletionRequest(model="demo-model", messages=[{"role": "user", "content": question}]))
    handler.live_messages_queue.join()
    with handler.embedding_lock:
        live = len(handler.live_embeddings["demo-model"]["text"]["live"])
        reference = handler.train_test_embeddings["demo-model"]["text"]["train"].shape[0]
    print(f"live ring of demo-model: {live} text vectors beside {reference} reference vectors")


def serving(workdir: str, paths: dict) -> None:
    """The serving road: the engine's stand-in, live requests into the shift-detection handler,
    and the collector reporting metrics and shift results to a local hub until the engine fails.
    The recipe's reference files are the ones the live shift-detection step wrote."""
    import threading
    import time
    from types import SimpleNamespace

    import numpy as np
    import torch

    from quelvar_sdk.dto.deployment import DeploymentArgs
    from quelvar_sdk.hub import HubClient
    from quelvar_sdk.testing import LocalHub, StandInEngine, add_serving_engine_standin_to_path

    step("serving: the metrics collector beside the engine's stand-in")
    # The handler imports the serving engine's request class by module path; the stand-in answers for it.
    add_serving_engine_standin_to_path()
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    from quelvar_sdk.fast.deployment import collector

    # Short texts embed fastest on one thread, whatever else the machine runs.
    torch.set_num_threads(1)
    with np.load(os.path.join(paths["recipe"], "data", "distribution", "train", "embeddings.npz")) as archive:
        roles = archive["text_roles"]
    print(f"reference: {len(roles)} text rows, {int(np.sum(roles != 2))} of them not the assistant's")

    with LocalHub(os.path.join(workdir, "serving-hub")) as hub, StandInEngine(models=["tiny-chat"],
                                                                     adapters=["support", "billing"]) as engine:
        client = HubClient(hub.url, tenant_id=1, project_id=1)
        launch = SimpleNamespace(deployment_name="quickstart", recipe_paths=json.dumps({"tiny-chat": paths["recipe"]}),
                                 deployment_structure=json.dumps({"engine": "stand-in", "replicas": 1}))
        collector.start_collector(launch, DeploymentArgs(port=engine.port), client, interval_seconds=2)
        # The threading module names a thread after its target.
        collector_thread = next(thread for thread in threading.enumerate()
                                if thread.name.endswith("(wait_start_collector_thread)"))

        handler = collector.quelvar_shift_detection_handler
        questions = ["Where is my parcel?", "Can I change the delivery address?", "How long does shipping take?",
                     "My order arrived broken.", "Do you ship abroad?", "Which courier do you use?"]
        for index in range(24):
            handler.handle_chat_completion_request(ChatCompletionRequest(
                model="tiny-chat", messages=[{"role": "user", "content": f"{questions[index % 6]} (order {index})"}]))
            if index % 4 == 3:
                # Four at a time stay well below the queue's 16 places, so no message is dropped.
                handler.live_messages_queue.join()

        deployment = client.get("tenants/1/projects/1/deployments/quickstart", scope="names")
        reported = []
        deadline = time.monotonic() + 300
        while len(reported) < 2 and time.monotonic() < deadline:
            updates = client.get(f"deployments/{deployment['id']}/instances").get(collector.INSTANCE_ID, [])
            reported = [update for update in updates if update["shift_detection"]]
            time.sleep(0.5)
        if len(reported) < 2:
            raise RuntimeError("the collector reported no shift results in time")
        update = reported[-1]
        model = update["metrics"]["models"]["tiny-chat"]["metrics"]
        latency = model["histogram"]["e2e_request_latency_seconds"]
        print(f"hub holds {len(updates)} updates from instance {collector.INSTANCE_ID}; "
              f"{model['counter']['prompt_tokens_total']['value']:.0f} prompt tokens, "
              f"{latency['count']:.0f} requests, mean latency {latency['sum'] / latency['count']:.2f} s")
        print("shift result:", json.dumps(update["shift_detection"]["tiny-chat"]["text"]))

        engine.fail(503, "engine stopped")
        collector_thread.join(timeout=60)
        print(f"collector thread ended: {not collector_thread.is_alive()}")


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        recipe = capture_recipe(workdir)
        paths = training_data(workdir, recipe)
        scorer_demonstration()
        run_dir = initialise_adapter(workdir, paths)
        checkpoint_dir = train_adapter(workdir, paths, run_dir)
        training_support()
        evaluate_adapter(workdir, paths, checkpoint_dir)
        shift_detection()
        live_shift_detection(workdir, paths)
        serving(workdir, paths)


if __name__ == "__main__":
    main()
