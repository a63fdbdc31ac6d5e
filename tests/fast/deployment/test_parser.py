"""The serving engine's metrics parser: records, lines, whole pages from the
client library in both exposition orders, and random pages against a plain
Python transcription that reads with the interpreter's own primitives."""
import json
import math
import os
import random
import subprocess
import sys
import typing

import pytest
from prometheus_client.parser import text_string_to_metric_families

from quelvar_sdk.fast.deployment.metrics import parser
from quelvar_sdk.testing.serving import engine_metrics_page

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metrics_transcription  # noqa: E402
from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, assert_lines_held, run_under  # noqa: E402


def dumped(stats):
    """The serialised records as JSON text: order-sensitive, and NaN compares equal to NaN."""
    return json.dumps(stats.model_dump())


# ---------------------------------------------------------------------------
# Records


@pytest.mark.parametrize("buckets, expected", [
    ({0.5: 1.0, 1.0: 2.0, math.inf: 3.0}, {"0.5": 1.0, "1.0": 2.0, "+Inf": 3.0}),
    ({"+Inf": 4.0, "0.25": 1.0}, {"+Inf": 4.0, "0.25": 1.0}),
    ({1e-05: 1.0, 1e16: 2.0, 10.0: 3.0, -math.inf: 0.0}, {"1e-05": 1.0, "1e+16": 2.0, "10.0": 3.0, "-inf": 0.0}),
])
def test_histogram_serializer_writes_bounds_as_text(buckets, expected):
    histogram = parser.Histogram(buckets=buckets, sum=2.5, count=3)
    assert histogram.model_dump() == {"buckets": expected, "sum": 2.5, "count": 3.0}
    assert list(histogram.model_dump()["buckets"]) == list(expected)
    # Inside other records too, and values that are not finite are copied as they are.
    stats = parser.VLLMStats(models={"m": parser.ModelMetrics(metrics={"histogram": {"h": histogram}})})
    assert stats.model_dump()["models"]["m"]["metrics"]["histogram"]["h"]["buckets"] == expected
    infinite = parser.Histogram(buckets={math.inf: math.inf}, sum=math.inf, count=1)
    assert infinite.model_dump() == {"buckets": {"+Inf": math.inf}, "sum": math.inf, "count": 1.0}


def test_record_classes_are_pydantic_models_with_their_documented_shape():
    from pydantic import BaseModel

    assert [cls.__doc__ for cls in (parser.MetricValue, parser.Histogram, parser.ModelMetrics, parser.VLLMStats)] == [
        "Single metric value.", "Histogram with buckets, sum and count.",
        "Container for metrics specific to a model.", "Container for vLLM metrics organized by model name."]
    for cls in (parser.MetricValue, parser.Histogram, parser.ModelMetrics, parser.VLLMStats):
        assert issubclass(cls, BaseModel)
    assert list(parser.Histogram.model_fields) == ["buckets", "sum", "count"]
    # add_metric is a method, not a field, and two records never share their mappings.
    assert list(parser.ModelMetrics.model_fields) == ["metrics"]
    assert parser.ModelMetrics().metrics is not parser.ModelMetrics().metrics
    assert parser.VLLMStats().models == {} and parser.VLLMStats().model_dump() == {"models": {}}
    assert typing.get_type_hints(parser.ModelMetrics, include_extras=True)["add_metric"] == typing.ClassVar[
        typing.Callable]
    assert parser.Histogram.serialize_model.__doc__ == "Custom serializer to handle infinity values."
    # The serializer is the binding layer's own function, taken by pydantic as a plain-mode model serializer.
    serializer = parser.Histogram.__pydantic_decorators__.model_serializers["serialize_model"]
    assert type(serializer.func) is type(parser.parse_vllm_line) and serializer.info.mode == "plain"


def test_add_metric_files_under_type_and_name():
    record = parser.ModelMetrics()
    first, second = parser.MetricValue(value=1.0), parser.MetricValue(value=2.0)
    assert record.add_metric("counter", "a", first) is None
    record.add_metric("gauge", "b", second)
    record.add_metric("counter", "a", second)
    assert record.metrics == {"counter": {"a": second}, "gauge": {"b": second}}
    with pytest.raises(TypeError, match=r"Argument 'metric_type' has incorrect type \(expected str, got int\)"):
        record.add_metric(1, "a", first)



def test_add_metric_keeps_whatever_a_category_holds():
    # A category that is present is used as it is, even one a caller set to None:
    # only a missing one is made.
    record = parser.ModelMetrics()
    kept = {"old": parser.MetricValue(value=0.0)}
    record.metrics.update(counter=kept, gauge=None)
    record.add_metric("counter", "a", parser.MetricValue(value=1.0))
    assert record.metrics["counter"] is kept and set(kept) == {"old", "a"}
    with pytest.raises(TypeError, match="'NoneType' object does not support item assignment"):
        record.add_metric("gauge", "b", parser.MetricValue(value=2.0))
    assert record.metrics["gauge"] is None

@pytest.mark.parametrize("call, message", [
    (lambda: parser.parse_vllm_stats(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (lambda: parser.parse_vllm_line(b"x 1"), "Argument 'line' has incorrect type (expected str, got bytes)"),
    (lambda: parser.parse_vllm_line(), "parse_vllm_line() takes exactly 1 positional argument (0 given)"),
    (lambda: parser.parse_vllm_stats("", ""), "parse_vllm_stats() takes exactly 1 positional argument (2 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# ---------------------------------------------------------------------------
# One line


@pytest.mark.parametrize("line, expected", [
    ("vllm:num_requests_running 3", ("num_requests_running", 3.0, {})),
    ('vllm:x{model_name="m1",engine="0"} 1.5e3', ("x", 1500.0, {"model_name": "m1", "engine": "0"})),
    ('a_vllm:b{k=v} +Inf', ("a_b", math.inf, {"k": "v"})),
    ('x{a="1",a="2"} 1_000', ("x", 1000.0, {"a": "2"})),
    ('x{} -0', ("x", -0.0, {})),
    # Quoted values keep commas, "=", blanks and braces, and lose their escapes.
    ('x{running_lora_adapters="a1,a2",model_name="m"} 1', ("x", 1.0, {"running_lora_adapters": "a1,a2", "model_name": "m"})),
    ('x{a="k=v",b="two words"} 2', ("x", 2.0, {"a": "k=v", "b": "two words"})),
    ('x{a="}{"} 2', ("x", 2.0, {"a": "}{"})),
    (r'x{model_name="say \"hi\" \\ then\nbye"} 4', ("x", 4.0, {"model_name": 'say "hi" \\ then\nbye'})),
    (r'x{a="\q"} 4', ("x", 4.0, {"a": "\\q"})),
    # What the quotes do not make whole is read as before.
    ('x{a=b"} 1', ("x", 1.0, {"a": "b"})),
    ('x{a=""b""} 1', ("x", 1.0, {"a": "b"})),
    ('x{a="b"}junk 1', ("x", 1.0, {"a": "b"})),
    ('x}{a="b"} 1', ("x}", 1.0, {})),
    # A quoted value left open: quotes are plain characters, and the brace closes.
    ('x{a="unclosed} 1', ("x", 1.0, {"a": "unclosed"})),
])
def test_parse_vllm_line(line, expected):
    name, value, labels = parser.parse_vllm_line(line)
    assert (name, labels) == (expected[0], expected[2])
    assert value == expected[1] and math.copysign(1, value) == math.copysign(1, expected[1])
    assert parser.parse_vllm_line(line=line)[2] == metrics_transcription.parse_line(line)[2]


# Labels that no brace closes: reading them at all would cut a value at a brace
# or a blank inside it, and file the sample under a cut model name.
UNCLOSED_LINES = [
    'x{model_name="m b}c",engine="0" 1',
    'x{model_name="v0,=0 x",k="1" 1',
    'x{a="b" 1',
    'x{a=b 1',
    'vllm:a{model_name="m" 2',
    'x{model_name="m",le="}" 1',
    # Quotes left open: read plainly, and still no brace.
    'x{model_name="m 1',
]


@pytest.mark.parametrize("line", UNCLOSED_LINES)
def test_a_line_whose_labels_never_close_is_refused(line):
    with pytest.raises(ValueError) as caught:
        parser.parse_vllm_line(line)
    assert str(caught.value) == "labels are not closed by '}'"
    with pytest.raises(ValueError, match="labels are not closed"):
        metrics_transcription.parse_line(line)


@pytest.mark.parametrize("through_globals", [False, True], ids=["direct", "through globals"])
def test_lines_whose_labels_never_close_are_skipped_not_filed(through_globals, monkeypatch, capsys):
    if through_globals:
        line_reader = parser.parse_vllm_line
        monkeypatch.setattr(parser, "parse_vllm_line", lambda line: line_reader(line))
    page = "# TYPE vllm:a gauge\n" + "\n".join(UNCLOSED_LINES) + '\nvllm:a{model_name="m"} 3\n'
    stats = parser.parse_vllm_stats(page)
    assert stats.model_dump() == {"models": {"m": {"metrics": {"gauge": {"a": {"value": 3.0}}}}}}
    assert capsys.readouterr().out.splitlines() == [
        f"Skipping unparsable metrics line: {line}" for line in UNCLOSED_LINES]


@pytest.mark.parametrize("line, message", [
    ("x 1 1700000000", "too many values to unpack (expected 2)"),
    ("x  1", "too many values to unpack (expected 2)"),
    ('x{a="b", c="d"} 1', "too many values to unpack (expected 2)"),
    ("x\t1", "need more than 1 value to unpack"),
    ("", "need more than 1 value to unpack"),
    ("x one", "could not convert string to float: 'one'"),
    ('x{a="b",} 1', "need more than 1 value to unpack"),
    ("x{a} 1", "need more than 1 value to unpack"),
    ("x{a=b=c} 1", "too many values to unpack (expected 2)"),
])
def test_parse_vllm_line_still_refuses_what_is_malformed(line, message):
    with pytest.raises(ValueError) as caught:
        parser.parse_vllm_line(line)
    assert str(caught.value) == message


# ---------------------------------------------------------------------------
# Whole pages from the client library


def oracle_samples(page):
    """(model, name without "vllm:", labels without model_name, value) of every sample, by the client library."""
    samples = []
    for family in text_string_to_metric_families(page):
        for sample in family.samples:
            labels = dict(sample.labels)
            model = labels.pop("model_name", None)
            if model:
                samples.append((model, sample.name.replace("vllm:", ""), labels, sample.value, family.type))
    return samples


@pytest.mark.parametrize("models, adapters", [
    (["tiny-chat"], []),
    (["chat-small", "chat-large", "vision"], ["support", "billing", "legal team"]),
])
def test_engine_pages_in_both_orders_give_the_same_histograms(models, adapters):
    single = engine_metrics_page(models=models, adapters=adapters, requests=30, seed=3)
    multi = engine_metrics_page(models=models, adapters=adapters, requests=30, seed=3, multiprocess=True)
    assert single.index("_count{") < single.index("_sum{")
    assert multi.index("_sum{") < multi.index("_bucket{")
    parsed = {order: parser.parse_vllm_stats(page) for order, page in (("single", single), ("multi", multi))}
    for order, page in (("single", single), ("multi", multi)):
        stats = parsed[order]
        assert list(stats.models) == models
        for model, name, labels, value, family_type in oracle_samples(page):
            metrics = stats.models[model].metrics
            if family_type == "histogram":
                histogram = metrics["histogram"][name.rsplit("_", 1)[0]]
                if name.endswith("_bucket"):
                    assert histogram.buckets[float(labels["le"])] == value
                elif name.endswith("_sum"):
                    assert histogram.sum == pytest.approx(value, rel=1e-15)
                else:
                    assert histogram.count == value
            elif not labels.get("finished_reason") or labels["finished_reason"] == "abort":
                # Samples that differ only in another label replace one another: the last one read stays.
                assert metrics[family_type][name].value == value
        for histogram in stats.models[models[0]].metrics["histogram"].values():
            bounds = list(histogram.buckets)
            assert bounds == sorted(bounds) and bounds[-1] == math.inf
            assert histogram.count == histogram.buckets[math.inf]
    assert parsed["single"].models[models[0]].metrics["histogram"]["e2e_request_latency_seconds"].sum > 0
    assert {model: record.metrics["histogram"] for model, record in parsed["single"].models.items()} == {
        model: record.metrics["histogram"] for model, record in parsed["multi"].models.items()}


def test_page_with_active_adapters_is_read_whole(capsys):
    page = engine_metrics_page(models=["m"], adapters=["a1", "a2", "a 3"])
    assert 'running_lora_adapters="a1,a2,a 3"' in page
    stats = parser.parse_vllm_stats(page)
    assert "m" in stats.models and capsys.readouterr().out == ""
    assert "lora_requests_info" not in stats.models["m"].metrics.get("gauge", {})


# ---------------------------------------------------------------------------
# Pages written by hand


def test_small_page_shapes():
    page = "\n".join([
        'vllm:early{model_name="m"} 9',
        "# HELP vllm:a A counter.",
        "# TYPE vllm:a counter",
        'vllm:a_total{model_name="m",finished_reason="stop"} 1',
        'vllm:a_total{model_name="m",finished_reason="length"} 2',
        'vllm:a_total{model_name=""} 5',
        "vllm:a_total 6",
        "# TYPE vllm:h histogram",
        'vllm:h_bucket{model_name="m",le="+Inf"} 3',
        'vllm:h_bucket{model_name="m",le="0.5"} 1',
        'vllm:h_bucket{model_name="m"} 4',
        'vllm:h_count{model_name="m"} 4',
        'vllm:h_sum{model_name="m"} 1.25',
        'vllm:h_other{model_name="m2"} 8',
        "# TYPE vllm:q Histogram",
        'vllm:q_count{model_name="m"} 7',
    ])
    stats = parser.parse_vllm_stats(page)
    assert stats.model_dump() == {"models": {
        "m": {"metrics": {
            "counter": {"a_total": {"value": 2.0}},
            "histogram": {"h": {"buckets": {"0.5": 1.0, "+Inf": 4.0}, "sum": 1.25, "count": 4.0}},
            "Histogram": {"q_count": {"value": 7.0}}}},
        "m2": {"metrics": {}},
    }}


@pytest.mark.parametrize("page", ["", "\n\n# just a comment\n   \n#TYPE x counter\n"])
def test_pages_without_samples(page):
    assert parser.parse_vllm_stats(page).model_dump() == {"models": {}}


def test_unreadable_lines_are_reported_and_skipped(capsys):
    page = "\n".join([
        "# HELP",
        "# TYPE vllm:a gauge",
        'vllm:a{model_name="m"} 1',
        'vllm:b{model_name="m"} 1 1700000000',
        'vllm:c{model_name="m"} nope',
        "# TYPE vllm:h histogram",
        'vllm:h_bucket{model_name="m",le="half"} 1',
        'vllm:h_count{model_name="m"} 1',
        "# TYPE broken",
        'vllm:d{model_name="m"} 1',
        "# TYPE vllm:e gauge extra",
        'vllm:e{model_name="m"} 1',
    ])
    stats = parser.parse_vllm_stats(page)
    assert stats.model_dump() == {"models": {"m": {"metrics": {
        "gauge": {"a": {"value": 1.0}},
        "histogram": {"h": {"buckets": {}, "sum": 0.0, "count": 1.0}}}}}}
    assert capsys.readouterr().out.splitlines() == [
        'Skipping unparsable metrics line: vllm:b{model_name="m"} 1 1700000000',
        'Skipping unparsable metrics line: vllm:c{model_name="m"} nope',
        'Skipping unparsable metrics line: vllm:h_bucket{model_name="m",le="half"} 1',
    ]


def test_a_model_name_with_escapes_is_filed_under_its_text():
    page = '# TYPE vllm:a gauge\nvllm:a{model_name="org\\\\team \\"x\\""} 1\n'
    assert list(parser.parse_vllm_stats(page).models) == ['org\\team "x"']


# ---------------------------------------------------------------------------
# Random pages against the transcription

_PIECES = ["vllm:", "model_name", "le", "=", ",", '"', "\\", "{", "}", " ", "  ", "\t", "\x0b", "\x0c", "\x1c",
           "\x85", "\xa0", "\u2028", "\u3000", "\r", "\r\n", "\n", "#", "# HELP", "# TYPE", "histogram", "counter",
           "_bucket", "_sum", "_count", "1", "2.5", "+Inf", "-inf", "nan", "NaN", "1e400", "1_0", "\u0663", ".5",
           "5.", "1e", "--1", "m1", "m2", "x", "\\n", '\\"', "\\\\", "\x00"]


def random_line(rng):
    names = ["vllm:a", "vllm:h_bucket", "vllm:h_sum", "vllm:h_count", "b_total", "vllm:vllm:c"]
    labels = []
    for _ in range(rng.randint(0, 3)):
        key = rng.choice(["model_name", "le", "engine", "k"])
        value = rng.choice(["m1", "m2", "", "0.5", "+Inf", "1e-3", "a,b", "a=b", "a b", 'q\\"t', "x\\\\y", "n\\nl",
                            "}", "nan", "half"])
        labels.append(f'{key}="{value}"' if rng.random() < 0.9 else f"{key}={value}")
    label_text = "{" + ",".join(labels) + "}" if labels or rng.random() < 0.2 else ""
    value = rng.choice(["1", "0", "-2.5", "1e3", "+Inf", "NaN", " 3", "4 5", "x", "1_5", "\u0663", "7.0"])
    return f"{rng.choice(names)}{label_text} {value}"


def random_page(rng):
    lines = []
    for _ in range(rng.randint(0, 40)):
        roll = rng.random()
        if roll < 0.15:
            lines.append(f"# TYPE vllm:f {rng.choice(['histogram', 'counter', 'gauge', 'Histogram', ''])}")
        elif roll < 0.2:
            lines.append(rng.choice(["# HELP x y z", "# HELP x", "#comment", "", "   "]))
        else:
            lines.append(random_line(rng))
    separators = ["\n", "\r\n", "\r", "\x85", "\u2028", "\x1e"]
    return "".join(line + rng.choice(separators) for line in lines)


def mutated(page, rng):
    characters = list(page)
    for _ in range(rng.randint(1, 8)):
        position = rng.randint(0, len(characters))
        action = rng.random()
        if action < 0.5:
            characters.insert(position, rng.choice(_PIECES))
        elif characters and action < 0.8:
            del characters[min(position, len(characters) - 1)]
        elif characters:
            characters[min(position, len(characters) - 1)] = rng.choice(_PIECES)
    return "".join(characters)


def check_against_transcription(page, capsys):
    expected, skipped = metrics_transcription.parse_page(page)
    stats = parser.parse_vllm_stats(page)
    printed = capsys.readouterr().out
    assert json.dumps(stats.model_dump()) == json.dumps(expected)
    assert printed == "".join(f"Skipping unparsable metrics line: {line}\n" for line in skipped)


@pytest.mark.parametrize("seed", range(6))
def test_random_pages_match_the_transcription(seed, capsys):
    rng = random.Random(seed)
    for _ in range(150):
        check_against_transcription(random_page(rng), capsys)


@pytest.mark.parametrize("seed", range(4))
def test_mutated_engine_pages_never_crash_and_match_the_transcription(seed, capsys):
    rng = random.Random(100 + seed)
    base = engine_metrics_page(models=["m1", "m2"], adapters=["a", "b"], requests=5, seed=seed)
    for _ in range(60):
        check_against_transcription(mutated(base, rng), capsys)


def test_pages_of_every_character_width(capsys):
    # A lone surrogate is text the interpreter can hold, if not print.
    for model in ("plain", "caf\xe9", "\u6a21\u578b", "\U0001F916bot", "half\ud800"):
        page = f'# TYPE vllm:a gauge\nvllm:a{{model_name="{model}"}} 1\u2028vllm:a{{model_name="{model}"}} \u0663'
        check_against_transcription(page, capsys)
        assert list(parser.parse_vllm_stats(page).models) == [model]


# ---------------------------------------------------------------------------
# Replaced globals


def test_replaced_globals_are_used(monkeypatch, capsys):
    page = engine_metrics_page(models=["m1", "m2"], requests=5)
    direct = dumped(parser.parse_vllm_stats(page))
    seen = []
    original_line_reader = parser.parse_vllm_line

    def reading(line):
        seen.append(line)
        return original_line_reader(line)

    class CountedValue(parser.MetricValue):
        pass

    monkeypatch.setattr(parser, "parse_vllm_line", reading)
    monkeypatch.setattr(parser, "MetricValue", CountedValue)
    stats = parser.parse_vllm_stats(page)
    assert dumped(stats) == direct
    assert seen and all(not line.startswith("#") for line in seen)
    assert isinstance(stats.models["m1"].metrics["gauge"]["num_requests_running"], CountedValue)
    rng = random.Random(7)
    for _ in range(100):
        candidate = random_page(rng)
        check_against_transcription(candidate, capsys)


def test_an_overridden_add_metric_is_called(monkeypatch):
    calls = []

    def add_metric(self, metric_type, name, value):
        calls.append((metric_type, name, type(value).__name__))
        self.metrics.setdefault(metric_type, {})[name] = value

    monkeypatch.setattr(parser.ModelMetrics, "add_metric", add_metric)
    page = ('# TYPE h histogram\nh_bucket{model_name="m",le="1"} 1\nh_count{model_name="m"} 2\n'
            'h_sum{model_name="m"} 3\n')
    stats = parser.parse_vllm_stats(page)
    # Filed at its count, then filed again from the family's final samples.
    assert calls == [("histogram", "h", "Histogram"), ("histogram", "h", "Histogram")]
    assert stats.models["m"].metrics["histogram"]["h"].sum == 3.0


def test_records_built_directly_equal_validated_ones():
    stats = parser.parse_vllm_stats(engine_metrics_page(requests=3))
    for record in stats.models["tiny-chat"].metrics["gauge"].values():
        rebuilt = parser.MetricValue(value=record.value)
        assert record == rebuilt and record.model_fields_set == rebuilt.model_fields_set
        assert record.__pydantic_extra__ is None and record.__pydantic_private__ is None
    for record in stats.models["tiny-chat"].metrics["histogram"].values():
        rebuilt = parser.Histogram(buckets=record.buckets, sum=record.sum, count=record.count)
        assert record == rebuilt and record.model_fields_set == rebuilt.model_fields_set


# ---------------------------------------------------------------------------
# Main program


def test_main_program_prints_the_records_of_paste_txt(tmp_path):
    page = engine_metrics_page(requests=2)
    (tmp_path / "paste.txt").write_text(page)
    completed = subprocess.run([sys.executable, "-m", "quelvar_sdk.fast.main",
                                "quelvar_sdk.fast.deployment.metrics.parser"],
                               cwd=tmp_path, capture_output=True, text=True, check=True)
    assert completed.stdout == parser.parse_vllm_stats(page).model_dump_json(indent=2) + "\n"
    assert json.loads(completed.stdout)["models"]["tiny-chat"]["metrics"]["histogram"]


# The page is read as UTF-8 text, so a lone surrogate cannot reach a record from
# it; a model name with letters beyond ASCII can, and the records are written as
# the standard output can take them.
PAGE_WITH_LETTERS = ("# TYPE vllm:num_requests_running gauge\n"
                     'vllm:num_requests_running{model_name="mod\u00e8le-\u2603"} 1\n')
MAIN_PROGRAM = """
from quelvar_sdk.fast.main import main

print("launcher:", main(["quelvar_sdk.fast.deployment.metrics.parser"]))
"""


@pytest.mark.parametrize("output, written", [("utf-8:strict", "mod\u00e8le-\u2603"), ("ascii:strict", "mod?le-?")])
def test_main_program_writes_records_the_output_can_take(tmp_path, output, written):
    (tmp_path / "paste.txt").write_text(PAGE_WITH_LETTERS, encoding="utf-8")
    result = run_under(output, MAIN_PROGRAM, cwd=tmp_path)
    assert_lines_held(result, f'"models": {{\n    "{written}": {{\n', "launcher: 0\n")


SKIPPED_LINE = """
from quelvar_sdk.fast.deployment.metrics.parser import parse_vllm_stats

stats = parse_vllm_stats("# TYPE vllm:x gauge\\n" + OUTSIDE_TEXT + " 1 2\\nvllm:x{model_name=\\"m\\"} 3\\n")
print("models:", list(stats.models))
"""


@pytest.mark.parametrize("output", STRICT_OUTPUTS)
def test_a_skipped_line_of_outside_text_is_written_as_the_output_can_take_it(output):
    result = run_under(output, SKIPPED_LINE)
    assert_lines_held(result, f"Skipping unparsable metrics line: {WRITTEN_TEXT[output]} 1 2\nmodels: ['m']\n")


def test_importing_runs_nothing(tmp_path):
    (tmp_path / "paste.txt").write_text("not metrics")
    completed = subprocess.run([sys.executable, "-c", "import quelvar_sdk.fast.deployment.metrics.parser"],
                               cwd=tmp_path, capture_output=True, text=True, check=True)
    assert completed.stdout == ""
