// quelvar_sdk.fast.deployment.collector: ties one serving process to its
// deployment on the hub.
//
// `start_collector` finds or creates the deployment, hands the served models'
// recipes to the shift-detection handler, scales the engine's memory setting
// by the GPU's free share and starts the collector thread. That thread waits
// for the engine's health check, then on every interval reads the engine's
// metrics, compares every served model's live embeddings with its references
// under the handler's lock, and sends both to the hub as this instance's
// update. It ends when the engine's metrics endpoint answers an error status.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include <optional>

namespace {

namespace py = pybind11;
using qv::Call;

// ---------------------------------------------------------------------------
// Small Python operations

// Every line goes through rich's `print`, so the colour tags are rendered.
// A text from outside (an error, the engine's answer, a served model's name)
// inside a console line is escaped, so rich shows it as written and a bracket
// in it can never be taken for markup (or make the line fail to print); such a
// line is written with replacement where the standard output cannot encode it.

py::object shown(py::handle value) { return qv::escape_markup(qv::text(value)); }

void sleep(const Call &call, py::handle seconds) {
    qv::call_method(call.global(QV_NAME("time")), QV_NAME("sleep"), seconds);
}

// ---------------------------------------------------------------------------
// GPU free share

py::object gpu_free_share(Call &call) {
    return qv::try_except([&]() -> py::object {
        py::object torch = qv::steal(PyImport_ImportModule("torch"));
        py::object cuda = qv::get_attr(torch, QV_NAME("cuda"));
        if (!qv::truth(qv::get_attr(cuda, QV_NAME("is_available"))())) {
            qv::print_line(call, py::str("CUDA not available"));
            return py::none();
        }
        py::object device = qv::get_attr(cuda, QV_NAME("current_device"))();
        py::object total_memory = qv::get_attr(qv::get_attr(cuda, QV_NAME("get_device_properties"))(device), QV_NAME("total_memory"));
        py::object reserved = qv::get_attr(cuda, QV_NAME("memory_reserved"))(device);
        py::object free_memory = qv::steal(PyNumber_Subtract(total_memory.ptr(), reserved.ptr()));
        if (qv::compare(total_memory, py::int_(0), Py_GT)) return qv::steal(PyNumber_Float(qv::steal(PyNumber_TrueDivide(free_memory.ptr(), total_memory.ptr())).ptr()));
        qv::print_line(call, py::str("Error: Total GPU memory is 0"));
        return py::none();
    }, [&](py::error_already_set &error) -> py::object {
        if (error.matches(PyExc_ImportError)) {
            qv::print_line(call, py::str("PyTorch not installed"));
        } else {
            qv::report_error(call, "Error getting GPU memory via PyTorch: ", error, qv::Markup::escaped);
        }
        return py::none();
    });
}

// ---------------------------------------------------------------------------
// Start-up

py::object start_collector(Call &call, py::handle args, py::handle deployment_args, py::handle client,
                           py::handle interval_seconds) {
    py::object deployment_name = qv::get_attr(args, QV_NAME("deployment_name"));
    py::object name_text = qv::text(deployment_name);
    // The hub addresses a deployment by its name as one path segment.
    if (qv::contains(name_text, py::str("/")))
        qv::raise(PyExc_ValueError, qv::join({py::str("Deployment name "), qv::steal(PyObject_Repr(name_text.ptr())),
                                          py::str(" cannot be used: a deployment name may not contain \"/\"")}));

    py::object lookup_path = qv::join({py::str("tenants/"), qv::text(qv::get_attr(qv::get_attr(client, QV_NAME("_tenant")), QV_NAME("id"))),
                                   py::str("/projects/"), qv::text(qv::get_attr(qv::get_attr(client, QV_NAME("_project")), QV_NAME("id"))),
                                   py::str("/deployments/"), name_text});
    py::object deployment_class = call.global("Deployment");
    py::object deployment;
    qv::try_except(
        [&] {
            deployment = qv::get_attr(client, QV_NAME("get"))(lookup_path, py::arg("response_class") = deployment_class,
                                                              py::arg("scope") = "names");
        },
        [&](py::error_already_set &error) {
            if (!error.matches(call.global("NotFoundException"))) throw;
        });
    if (deployment) {
        qv::print_line(call, py::str("[yellow]\U0001F916 Deployment found in your quelvar instance. Connect to existing one..."));
    } else {
        qv::print_line(call, py::str("[yellow]\U0001F916 Deployment not found in your quelvar instance. "
                                 "Create a new one...[/yellow]"));
        py::object body = call.global("DeploymentInit")(py::arg("name") = deployment_name);
        deployment = qv::get_attr(client, QV_NAME("post"))("deployments", body, py::arg("response_class") = deployment_class);
    }

    py::object loads = qv::get_attr(call.global("json"), QV_NAME("loads"));
    py::object recipe_paths = loads(qv::get_attr(args, QV_NAME("recipe_paths")));
    py::object deployment_structure = loads(qv::get_attr(args, QV_NAME("deployment_structure")));
    qv::get_attr(call.global("quelvar_shift_detection_handler"), QV_NAME("init_models"))(recipe_paths);

    py::object memory_utilization = qv::get_attr(deployment_args, QV_NAME("max_memory_utilization"));
    py::object free_share = call.global("get_gpu_free_memory_percentage_torch")();
    if (free_share.is_none()) {
        // Without a share to scale by, the configured setting stands.
        qv::print_line(call, qv::join({py::str("GPU memory share unavailable; max_memory_utilization left at "),
                                       shown(memory_utilization)}));
    } else {
        qv::set_attr(deployment_args, QV_NAME("max_memory_utilization"),
                      qv::steal(PyNumber_Multiply(memory_utilization.ptr(), free_share.ptr())));
    }

    py::object thread = qv::get_attr(call.global("threading"), QV_NAME("Thread"))(
        py::arg("target") = call.global("wait_start_collector_thread"),
        py::arg("args") = py::make_tuple(qv::get_attr(deployment_args, QV_NAME("port")), client, deployment, deployment_structure,
                                         interval_seconds));
    qv::get_attr(thread, QV_NAME("start"))();
    return py::none();
}

py::object engine_address(py::handle port, const char *path) {
    return qv::join({py::str("http://127.0.0.1:"), qv::text(port), py::str(path)});
}

// Seconds a health or metrics request may take before it counts as failed.
constexpr double health_timeout = 5.0;
constexpr double metrics_timeout = 10.0;

py::object wait_start_collector_thread(Call &call, py::handle port, py::handle client, py::handle deployment,
                                      py::handle deployment_structure, py::handle interval_seconds) {
    py::object address = engine_address(port, "/health");
    for (;;) {
        // None: the engine could not be asked.
        std::optional<bool> healthy = qv::try_except(
            [&]() -> std::optional<bool> {
                py::object answer = qv::call_method_kw(call.global(QV_NAME("requests")), QV_NAME("get"),
                                                       QV_KEYWORDS("timeout"), address, py::float_(health_timeout));
                return qv::compare(qv::get_attr(answer, QV_NAME("status_code")), py::int_(200), Py_EQ);
            },
            [](py::error_already_set &) -> std::optional<bool> { return std::nullopt; });
        if (!healthy) {
            sleep(call, py::float_(1.0));
            continue;
        }
        if (*healthy) break;
        // An engine that answers but is not ready yet is asked again after a pause, not at once.
        sleep(call, py::float_(2.0));
    }
    qv::print_line(call, py::str("Starting collector"));
    call.global("collect_metrics_loop")(interval_seconds, client, deployment, deployment_structure, port);
    return py::none();
}

// ---------------------------------------------------------------------------
// The collection loop

constexpr Py_ssize_t fewest_vectors = 16;

// Every model's "counter" gets the two token counters, 0 where the page had none.
void add_default_counters(py::handle metrics) {
    py::object models = qv::steal(PySequence_List(qv::get_attr(qv::get_attr(metrics, QV_NAME("models")), QV_NAME("values"))().ptr()));
    py::str counter("counter");
    for (py::handle record : models) {
        py::object by_type = qv::get_attr(record, QV_NAME("metrics"));
        if (!qv::contains(by_type, counter)) qv::set_item(by_type, counter, py::dict());
        py::object counters = qv::get_item(by_type, counter);
        for (const char *name : {"prompt_tokens_total", "generation_tokens_total"}) {
            py::str key(name);
            if (qv::contains(counters, key)) continue;
            py::dict zero;
            zero["value"] = py::int_(0);
            qv::set_item(counters, key, zero);
        }
    }
}

void skip_message(const Call &call, py::handle modality, py::handle model, Py_ssize_t count, const char *tail) {
    qv::print_line(call, qv::join({py::str("[yellow]Skipping "), shown(modality), py::str(" shift detection for "),
                                   shown(model), py::str(": only "), qv::text(py::int_(count)),
                                   py::str(tail)}));
}

// One model and modality; stores the pipeline's result in `model_results`, or
// prints why there is none.
void compare_modality(const Call &call, py::handle model_name, py::handle live_entry, py::handle reference_entry,
                      py::handle modality, py::dict &model_results) {
    if (!qv::contains(live_entry, modality) || !qv::contains(reference_entry, modality)) return;
    py::object live = qv::get_item(qv::get_item(live_entry, modality), py::str("live"));
    const Py_ssize_t live_count = qv::length(live);
    if (live_count < fewest_vectors) {
        skip_message(call, modality, model_name, live_count, "/16 samples[/yellow]");
        return;
    }
    // A copy taken under the lock: the pipeline works on a snapshot of the ring.
    if (PyList_Check(live.ptr())) live = qv::call_method(call.global(QV_NAME("np")), QV_NAME("array"), live);

    py::object reference = qv::get_item(reference_entry, modality);
    py::object train = qv::get_item(reference, QV_NAME("train"));
    py::object roles = qv::get_item(reference, QV_NAME("train_roles"));
    py::list kept;
    const Py_ssize_t rows = qv::length(roles);
    py::object assistant =
        qv::get_attr(qv::get_attr(call.global(QV_NAME("Role2Int")), QV_NAME("ASSISTANT")), QV_NAME("value"));
    for (Py_ssize_t row = 0; row < rows; ++row) {
        py::int_ index(row);
        if (qv::compare(qv::get_item(roles, index), assistant, Py_NE)) kept.append(qv::get_item(train, index));
    }
    if (PyList_GET_SIZE(kept.ptr()) < fewest_vectors) {
        skip_message(call, modality, model_name, PyList_GET_SIZE(kept.ptr()), "/16 training samples[/yellow]");
        return;
    }
    py::object pipeline = qv::call(call.global(QV_NAME("OODPipeline")), kept);
    py::object result = qv::call_method(pipeline, QV_NAME("detect_shift"), live);
    qv::set_item(model_results, modality, qv::call_method(result, QV_NAME("model_dump")));
}

// The shift results of every served model, taken while the handler's lock is held.
py::dict detect_shifts(const Call &call) {
    py::object handler = call.global(QV_NAME("quelvar_shift_detection_handler"));
    py::dict results;
    qv::with(qv::get_attr(handler, QV_NAME("embedding_lock")), [&] {
        py::object live_embeddings = qv::get_attr(handler, QV_NAME("live_embeddings"));
        py::object references = qv::get_attr(handler, QV_NAME("train_test_embeddings"));
        py::object entries = qv::steal(PySequence_List(qv::call_method(live_embeddings, QV_NAME("items")).ptr()));
        for (py::handle entry : entries) {
            auto pair = qv::unpack(entry, 2);
            py::object model_name = pair[0], live_entry = pair[1];
            if (!qv::contains(references, model_name)) continue;
            py::object reference_entry = qv::get_item(references, model_name);
            py::dict model_results;
            for (const char *name : {"text", "image"}) {
                py::str modality(name);
                // One comparison that fails costs only its own result, never the pass.
                qv::try_except(
                    [&] { compare_modality(call, model_name, live_entry, reference_entry, modality, model_results); },
                    [&](py::error_already_set &error) {
                        qv::report_error(call,
                                         qv::join({py::str("Shift detection failed for "), shown(model_name),
                                                   py::str("/"), modality, py::str(": ")}),
                                         error, qv::Markup::escaped);
                    });
            }
            if (PyDict_GET_SIZE(model_results.ptr()) > 0) qv::set_item(results, model_name, model_results);
        }
    });
    return results;
}

py::object collect_metrics_loop(Call &call, py::handle interval_seconds, py::handle client, py::handle deployment,
                                py::handle deployment_structure, py::handle port) {
    py::object address = engine_address(port, "/metrics");
    for (;;) {
        qv::try_except(
            [&] {
                py::object answer = qv::call_method_kw(call.global(QV_NAME("requests")), QV_NAME("get"),
                                                       QV_KEYWORDS("timeout"), address, py::float_(metrics_timeout));
                if (!qv::compare(qv::get_attr(answer, QV_NAME("status_code")), py::int_(200), Py_EQ)) {
                    qv::print_line(call, qv::join({py::str("Error collecting metrics: "),
                                                   shown(qv::get_attr(answer, QV_NAME("text"))),
                                                   py::str(". System is unhealthy")}));
                    // SystemExit is no ordinary error: it leaves the loop and ends the thread.
                    qv::call_method(call.global(QV_NAME("sys")), QV_NAME("exit"), py::int_(1));
                }
                py::object metrics =
                    qv::call(call.global(QV_NAME("parse_vllm_stats")), qv::get_attr(answer, QV_NAME("text")));
                add_default_counters(metrics);
                py::dict shift_results = detect_shifts(call);
                py::list structure;
                structure.append(deployment_structure);
                py::object update = qv::call_kw(call.global(QV_NAME("DeploymentCombinedUpdate")),
                                                QV_KEYWORDS("metrics", "shift_detection", "deployment_structure"),
                                                metrics, shift_results, structure);
                py::object path = qv::join({py::str("deployments/"), qv::text(qv::get_attr(deployment, QV_NAME("id"))),
                                            py::str("/instance/"), qv::text(call.global(QV_NAME("INSTANCE_ID")))});
                qv::call_method(client, QV_NAME("put"), path, update);
                sleep(call, interval_seconds);
            },
            [&](py::error_already_set &error) {
                qv::report_error(call, "Error in metrics collection loop: ", error, qv::Markup::escaped);
                sleep(call, interval_seconds);
            });
    }
}

}  // namespace

QV_MODULE(collector) {
    m.doc("Ties one serving process to its deployment on the hub.\n"
          "\n"
          "start_collector finds or creates the deployment, hands the served models'\n"
          "recipes to the shift-detection handler, scales the engine's memory setting by\n"
          "the GPU's free share and starts the collector thread, which waits for the\n"
          "engine's health check and then, on every interval, sends the engine's metrics\n"
          "and the shift results to the hub, until the metrics endpoint answers an error\n"
          "status.");
    m.import("json");
    m.import("sys");
    m.import("time");
    m.import("threading");
    m.import("uuid");
    m.import("requests");
    m.import("numpy", "np");
    m.from("rich", {"print"});
    m.from("quelvar_sdk.dto.deployment", {"Deployment", "DeploymentInit", "DeploymentArgs", "DeploymentCombinedUpdate"});
    m.from("quelvar_sdk.exceptions.api", {"NotFoundException"});
    m.from("quelvar_sdk.fast.ood", {"OODPipeline"});
    m.from("quelvar_sdk.dto.model", {"Role2Int"});
    m.from("quelvar_sdk.fast.deployment.ood.interceptor", {"quelvar_shift_detection_handler"});
    m.from("quelvar_sdk.fast.deployment.metrics.parser", {"parse_vllm_stats"});

    // Drawn once per process: every serving process reports as an instance of its own.
    m.bind("INSTANCE_ID", qv::steal(PyObject_Str(qv::get_attr(m.global("uuid"), QV_NAME("uuid4"))().ptr())));

    m.def("get_gpu_free_memory_percentage_torch()", gpu_free_share,
          "The free share of the current CUDA device's memory (0 to 1), or None when it cannot be determined.");
    m.def("start_collector(args, deployment_args: ~DeploymentArgs, client, interval_seconds=10)", start_collector,
          "Finds or creates the deployment, loads the shift-detection references, scales the memory setting "
          "and starts the collector thread.");
    m.def("wait_start_collector_thread(port, client, deployment, deployment_structure, interval_seconds=60)",
          wait_start_collector_thread, "Waits for the serving engine's health check, then runs the collection loop.");
    m.def("collect_metrics_loop(interval_seconds, client, deployment, deployment_structure, port)",
          collect_metrics_loop,
          "Reports the engine's metrics and the shift results to the hub every interval, until the engine's "
          "metrics endpoint answers an error status.");
}
