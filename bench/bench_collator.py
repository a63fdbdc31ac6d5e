"""The completion-only collator's `torch_call` against TRL's completion-only collator.

256 chat prompts of about 512 tokens each, collated in batches of 1 and 16 with
the tiny Llama-style tokenizer. Both sides do the same work: TRL's collator is
handed the tokenizer's encoding of the same prompts (the tokenizer call that
ours makes inside `torch_call` is timed on TRL's side too), pads them and masks
everything up to the response template. Every prompt has one template
occurrence and no pad id among its real tokens, so both produce the same labels;
the script checks that before timing. Prints, per batch size, the median time
of one pass over all prompts for each side and the ratio ours / TRL's.
"""
import warnings

import torch
from trl import DataCollatorForCompletionOnlyLM

from _timing import median_time, report

from quelvar_sdk.fast.train.dataset import QuelvarDataCollator
from quelvar_sdk.testing import CHAT_ROWS, build_tiny_tokenizer
from quelvar_sdk.utils.model import detect_response_template

PROMPTS = 256
TARGET_TOKENS = 512
REPEATS = 7


def make_prompts(tokenizer):
    """Chat-template prompts of roughly TARGET_TOKENS tokens (lengths vary, so batches are padded)."""
    prompts = []
    for index in range(PROMPTS):
        row = CHAT_ROWS[index % len(CHAT_ROWS)]
        words = []
        target = TARGET_TOKENS - 32 + (index * 13) % 64
        while True:
            words.append(CHAT_ROWS[(index + len(words)) % len(CHAT_ROWS)]["question"])
            messages = [
                {"role": "system", "content": row["system"] or "Be brief."},
                {"role": "user", "content": " ".join(words)},
                {"role": "assistant", "content": row["answer"]},
            ]
            prompt = tokenizer.apply_chat_template(messages, tokenize=False) + tokenizer.eos_token
            if len(tokenizer(prompt)["input_ids"]) >= target:
                break
        prompts.append(prompt)
    return prompts


def ours_pass(collator, batches):
    for samples in batches:
        collator.torch_call(samples)


def peer_pass(peer, tokenizer, prompt_batches):
    for prompts in prompt_batches:
        encoded = tokenizer(prompts, truncation=True, max_length=tokenizer.model_max_length)
        features = [
            {"input_ids": ids, "attention_mask": mask}
            for ids, mask in zip(encoded["input_ids"], encoded["attention_mask"])
        ]
        peer.torch_call(features)


def main():
    warnings.simplefilter("ignore", DeprecationWarning)
    torch.set_num_threads(1)
    tokenizer = build_tiny_tokenizer()
    template = detect_response_template(tokenizer)
    prompts = make_prompts(tokenizer)
    lengths = [len(tokenizer(p)["input_ids"]) for p in prompts]
    collator = QuelvarDataCollator(tokenizer=tokenizer, response_template=template)
    peer = DataCollatorForCompletionOnlyLM(template, tokenizer=tokenizer)

    for batch_size in (1, 16):
        prompt_batches = [prompts[i : i + batch_size] for i in range(0, PROMPTS, batch_size)]

        def sample_batches():
            # torch_call takes the "idx" keys out of the samples, so each pass gets fresh ones.
            return [
                [{"prompt": p, "images": [], "idx": i, "eval_mode": False} for i, p in enumerate(batch)]
                for batch in prompt_batches
            ]

        ours_check = collator.torch_call(sample_batches()[0])
        first = prompt_batches[0]
        encoded = tokenizer(first, truncation=True, max_length=tokenizer.model_max_length)
        peer_check = peer.torch_call([{"input_ids": ids} for ids in encoded["input_ids"]])
        assert torch.equal(ours_check["labels"], peer_check["labels"]), "the two collators disagree"

        ours = median_time(lambda batches: ours_pass(collator, batches), REPEATS, prepare=sample_batches)
        theirs = median_time(lambda batches: peer_pass(peer, tokenizer, batches), REPEATS,
                             prepare=lambda: prompt_batches)
        report(f"collator torch_call, {PROMPTS} prompts of {min(lengths)}-{max(lengths)} tokens, batch {batch_size:2d}",
               ours, theirs, "trl")


if __name__ == "__main__":
    main()
