"""The stand-in serving engine: its endpoints, its pages in both exposition orders, its error status."""
import requests
from prometheus_client.parser import text_string_to_metric_families

from quelvar_sdk.testing import StandInEngine, engine_metrics_page


def histogram_sample_order(page, family="vllm:e2e_request_latency_seconds"):
    names = [line.split("{")[0] for line in page.splitlines() if line.startswith(family + "_")]
    return list(dict.fromkeys(name.rsplit("_", 1)[-1] for name in names if not name.endswith("_created")))


def test_pages_in_both_orders_hold_the_same_samples():
    single = engine_metrics_page(models=["a", "b"], adapters=["x", "y"], requests=7, seed=1)
    multi = engine_metrics_page(models=["a", "b"], adapters=["x", "y"], requests=7, seed=1, multiprocess=True)
    assert histogram_sample_order(single) == ["bucket", "count", "sum"]
    assert histogram_sample_order(multi) == ["sum", "bucket", "count"]

    def histogram_samples(page):
        return sorted((sample.name, tuple(sorted(sample.labels.items())), sample.value)
                      for family in text_string_to_metric_families(page) if family.type == "histogram"
                      for sample in family.samples)

    assert histogram_samples(single) == histogram_samples(multi)
    assert 'running_lora_adapters="x,y"' in single and 'running_lora_adapters="x,y"' in multi
    for label in ('model_name="a"', 'engine="1"', 'finished_reason="stop"'):
        assert label in single


def test_endpoints_and_error_status():
    for multiprocess in (False, True):
        with StandInEngine(models=["m"], multiprocess=multiprocess) as engine:
            assert requests.get(engine.url + "/health", timeout=10).status_code == 200
            answer = requests.get(engine.url + "/metrics", timeout=10)
            assert answer.status_code == 200 and 'vllm:prompt_tokens_total{engine="0",model_name="m"}' in answer.text
            engine.fail(503, "down for maintenance")
            for path in ("/health", "/metrics"):
                failed = requests.get(engine.url + path, timeout=10)
                assert (failed.status_code, failed.text) == (503, "down for maintenance")
            engine.fail(0)
            assert requests.get(engine.url + "/metrics", timeout=10).text == answer.text
