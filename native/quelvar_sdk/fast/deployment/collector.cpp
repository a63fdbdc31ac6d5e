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

#include <initializer_list>

namespace {

namespace py = pybind11;
using qv::Call;

// ---------------------------------------------------------------------------
// Small Python operations

py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object attribute(py::handle object, const char *name) { return steal(PyObject_GetAttrString(object.ptr(), name)); }

void set_attribute(py::handle object, const char *name, py::handle value) {
    if (PyObject_SetAttrString(object.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object item(py::handle container, py::handle key) { return steal(PyObject_GetItem(container.ptr(), key.ptr())); }

void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle key) {
    const int answer = PySequence_Contains(container.ptr(), key.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

bool equal(py::handle left, py::handle right) {
    const int answer = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

Py_ssize_t length(py::handle object) {
    const Py_ssize_t size = PyObject_Size(object.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// The text an f-string makes of a value: `format(value, "")`.
py::object text(py::handle value) {
    py::str empty("");
    return steal(PyObject_Format(value.ptr(), empty.ptr()));
}

// Joins texts without separators; every piece is Python text already.
py::object join(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    return steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
}

// Every line goes through rich's `print`, so the colour tags are rendered.
void print_line(const Call &call, py::handle line) { call.global("print")(line); }

// A text from outside (an error, the engine's answer, a served model's name)
// inside a console line: escaped, so rich shows it as written and a bracket in
// it can never be taken for markup (or make the line fail to print).
py::object shown(const Call &call, py::handle value) { return call.global("escape")(text(value)); }

py::object error_text(const Call &call, const py::error_already_set &error) {
    return call.global("escape")(steal(PyObject_Str(error.value().ptr())));
}

void sleep(const Call &call, py::handle seconds) { attribute(call.global("time"), "sleep")(seconds); }

// ---------------------------------------------------------------------------
// GPU free share

py::object gpu_free_share(Call &call) {
    try {
        py::object torch = steal(PyImport_ImportModule("torch"));
        py::object cuda = attribute(torch, "cuda");
        if (!PyObject_IsTrue(attribute(cuda, "is_available")().ptr())) {
            if (PyErr_Occurred()) throw py::error_already_set();
            print_line(call, py::str("CUDA not available"));
            return py::none();
        }
        py::object device = attribute(cuda, "current_device")();
        py::object total_memory = attribute(attribute(cuda, "get_device_properties")(device), "total_memory");
        py::object reserved = attribute(cuda, "memory_reserved")(device);
        py::object free_memory = steal(PyNumber_Subtract(total_memory.ptr(), reserved.ptr()));
        const int positive = PyObject_RichCompareBool(total_memory.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (positive) return steal(PyNumber_Float(steal(PyNumber_TrueDivide(free_memory.ptr(), total_memory.ptr())).ptr()));
        print_line(call, py::str("Error: Total GPU memory is 0"));
        return py::none();
    } catch (py::error_already_set &error) {
        if (!qv::is_ordinary(error)) throw;
        if (error.matches(PyExc_ImportError)) {
            print_line(call, py::str("PyTorch not installed"));
        } else {
            print_line(call, join({py::str("Error getting GPU memory via PyTorch: "), error_text(call, error)}));
        }
        return py::none();
    }
}

// ---------------------------------------------------------------------------
// Start-up

py::object start_collector(Call &call) {
    py::handle args = call[0], deployment_args = call[1], client = call[2], interval_seconds = call[3];
    py::object deployment_name = attribute(args, "deployment_name");
    py::object name_text = text(deployment_name);
    // The hub addresses a deployment by its name as one path segment.
    if (contains(name_text, py::str("/")))
        qv::raise(PyExc_ValueError, join({py::str("Deployment name "), steal(PyObject_Repr(name_text.ptr())),
                                          py::str(" cannot be used: a deployment name may not contain \"/\"")}));

    py::object lookup_path = join({py::str("tenants/"), text(attribute(attribute(client, "_tenant"), "id")),
                                   py::str("/projects/"), text(attribute(attribute(client, "_project"), "id")),
                                   py::str("/deployments/"), name_text});
    py::object deployment_class = call.global("Deployment");
    py::object deployment;
    try {
        deployment = attribute(client, "get")(lookup_path, py::arg("response_class") = deployment_class,
                                              py::arg("scope") = "names");
    } catch (py::error_already_set &error) {
        if (!qv::is_ordinary(error) || !error.matches(call.global("NotFoundException"))) throw;
    }
    if (deployment) {
        print_line(call, py::str("[yellow]\U0001F916 Deployment found in your quelvar instance. Connect to existing one..."));
    } else {
        print_line(call, py::str("[yellow]\U0001F916 Deployment not found in your quelvar instance. "
                                 "Create a new one...[/yellow]"));
        py::object body = call.global("DeploymentInit")(py::arg("name") = deployment_name);
        deployment = attribute(client, "post")("deployments", body, py::arg("response_class") = deployment_class);
    }

    py::object loads = attribute(call.global("json"), "loads");
    py::object recipe_paths = loads(attribute(args, "recipe_paths"));
    py::object deployment_structure = loads(attribute(args, "deployment_structure"));
    attribute(call.global("quelvar_shift_detection_handler"), "init_models")(recipe_paths);

    py::object memory_utilization = attribute(deployment_args, "max_memory_utilization");
    py::object free_share = call.global("get_gpu_free_memory_percentage_torch")();
    if (free_share.is_none()) {
        // Without a share to scale by, the configured setting stands.
        print_line(call, join({py::str("GPU memory share unavailable; max_memory_utilization left at "),
                               shown(call, memory_utilization)}));
    } else {
        set_attribute(deployment_args, "max_memory_utilization",
                      steal(PyNumber_Multiply(memory_utilization.ptr(), free_share.ptr())));
    }

    py::object thread = attribute(call.global("threading"), "Thread")(
        py::arg("target") = call.global("wait_start_collector_thread"),
        py::arg("args") = py::make_tuple(attribute(deployment_args, "port"), client, deployment, deployment_structure,
                                         interval_seconds));
    attribute(thread, "start")();
    return py::none();
}

py::object engine_address(py::handle port, const char *path) {
    return join({py::str("http://127.0.0.1:"), text(port), py::str(path)});
}

// Seconds a health or metrics request may take before it counts as failed.
constexpr double health_timeout = 5.0;
constexpr double metrics_timeout = 10.0;

py::object wait_start_collector_thread(Call &call) {
    py::handle port = call[0], client = call[1], deployment = call[2], deployment_structure = call[3],
               interval_seconds = call[4];
    py::object address = engine_address(port, "/health");
    for (;;) {
        bool healthy = false;
        try {
            py::object answer = attribute(call.global("requests"), "get")(address, py::arg("timeout") = health_timeout);
            healthy = equal(attribute(answer, "status_code"), py::int_(200));
        } catch (py::error_already_set &error) {
            if (!qv::is_ordinary(error)) throw;
            sleep(call, py::float_(1.0));
            continue;
        }
        if (healthy) break;
        // An engine that answers but is not ready yet is asked again after a pause, not at once.
        sleep(call, py::float_(2.0));
    }
    print_line(call, py::str("Starting collector"));
    call.global("collect_metrics_loop")(interval_seconds, client, deployment, deployment_structure, port);
    return py::none();
}

// ---------------------------------------------------------------------------
// The collection loop

constexpr Py_ssize_t fewest_vectors = 16;

// Every model's "counter" gets the two token counters, 0 where the page had none.
void add_default_counters(py::handle metrics) {
    py::object models = steal(PySequence_List(attribute(attribute(metrics, "models"), "values")().ptr()));
    py::str counter("counter");
    for (py::handle record : models) {
        py::object by_type = attribute(record, "metrics");
        if (!contains(by_type, counter)) set_item(by_type, counter, py::dict());
        py::object counters = item(by_type, counter);
        for (const char *name : {"prompt_tokens_total", "generation_tokens_total"}) {
            py::str key(name);
            if (contains(counters, key)) continue;
            py::dict zero;
            zero["value"] = py::int_(0);
            set_item(counters, key, zero);
        }
    }
}

void skip_message(const Call &call, py::handle modality, py::handle model, Py_ssize_t count, const char *tail) {
    print_line(call, join({py::str("[yellow]Skipping "), shown(call, modality), py::str(" shift detection for "),
                           shown(call, model), py::str(": only "), text(py::int_(count)), py::str(tail)}));
}

// One model and modality; stores the pipeline's result in `model_results`, or
// prints why there is none.
void compare_modality(const Call &call, py::handle model_name, py::handle live_entry, py::handle reference_entry,
                      py::handle modality, py::dict &model_results) {
    if (!contains(live_entry, modality) || !contains(reference_entry, modality)) return;
    py::object live = item(item(live_entry, modality), py::str("live"));
    const Py_ssize_t live_count = length(live);
    if (live_count < fewest_vectors) {
        skip_message(call, modality, model_name, live_count, "/16 samples[/yellow]");
        return;
    }
    // A copy taken under the lock: the pipeline works on a snapshot of the ring.
    if (PyList_Check(live.ptr())) live = attribute(call.global("np"), "array")(live);

    py::object reference = item(reference_entry, modality);
    py::object train = item(reference, py::str("train"));
    py::object roles = item(reference, py::str("train_roles"));
    py::list kept;
    const Py_ssize_t rows = length(roles);
    for (Py_ssize_t row = 0; row < rows; ++row) {
        py::int_ index(row);
        py::object assistant = attribute(attribute(call.global("Role2Int"), "ASSISTANT"), "value");
        const int other = PyObject_RichCompareBool(item(roles, index).ptr(), assistant.ptr(), Py_NE);
        if (other < 0) throw py::error_already_set();
        if (other) kept.append(item(train, index));
    }
    if (PyList_GET_SIZE(kept.ptr()) < fewest_vectors) {
        skip_message(call, modality, model_name, PyList_GET_SIZE(kept.ptr()), "/16 training samples[/yellow]");
        return;
    }
    py::object pipeline = call.global("OODPipeline")(kept);
    py::object result = attribute(pipeline, "detect_shift")(live);
    set_item(model_results, modality, attribute(result, "model_dump")());
}

// The shift results of every served model, taken while the handler's lock is held.
py::dict detect_shifts(const Call &call) {
    py::object handler = call.global("quelvar_shift_detection_handler");
    py::dict results;
    qv::with(attribute(handler, "embedding_lock"), [&] {
        py::object live_embeddings = attribute(handler, "live_embeddings");
        py::object references = attribute(handler, "train_test_embeddings");
        py::object entries = steal(PySequence_List(attribute(live_embeddings, "items")().ptr()));
        for (py::handle entry : entries) {
            auto pair = qv::unpack(entry, 2);
            py::object model_name = pair[0], live_entry = pair[1];
            if (!contains(references, model_name)) continue;
            py::object reference_entry = item(references, model_name);
            py::dict model_results;
            for (const char *name : {"text", "image"}) {
                py::str modality(name);
                // One comparison that fails costs only its own result, never the pass.
                try {
                    compare_modality(call, model_name, live_entry, reference_entry, modality, model_results);
                } catch (py::error_already_set &error) {
                    if (!qv::is_ordinary(error)) throw;
                    print_line(call, join({py::str("Shift detection failed for "), shown(call, model_name),
                                           py::str("/"), modality, py::str(": "), error_text(call, error)}));
                }
            }
            if (PyDict_GET_SIZE(model_results.ptr()) > 0) set_item(results, model_name, model_results);
        }
    });
    return results;
}

py::object collect_metrics_loop(Call &call) {
    py::handle interval_seconds = call[0], client = call[1], deployment = call[2], deployment_structure = call[3],
               port = call[4];
    py::object address = engine_address(port, "/metrics");
    for (;;) {
        try {
            py::object answer =
                attribute(call.global("requests"), "get")(address, py::arg("timeout") = metrics_timeout);
            if (!equal(attribute(answer, "status_code"), py::int_(200))) {
                print_line(call, join({py::str("Error collecting metrics: "), shown(call, attribute(answer, "text")),
                                       py::str(". System is unhealthy")}));
                // SystemExit is no ordinary error: it leaves the loop and ends the thread.
                attribute(call.global("sys"), "exit")(1);
            }
            py::object metrics = call.global("parse_vllm_stats")(attribute(answer, "text"));
            add_default_counters(metrics);
            py::dict shift_results = detect_shifts(call);
            py::list structure;
            structure.append(deployment_structure);
            py::object update = call.global("DeploymentCombinedUpdate")(
                py::arg("metrics") = metrics, py::arg("shift_detection") = shift_results,
                py::arg("deployment_structure") = structure);
            py::object path = join({py::str("deployments/"), text(attribute(deployment, "id")), py::str("/instance/"),
                                    text(call.global("INSTANCE_ID"))});
            attribute(client, "put")(path, update);
            sleep(call, interval_seconds);
        } catch (py::error_already_set &error) {
            if (!qv::is_ordinary(error)) throw;
            print_line(call, join({py::str("Error in metrics collection loop: "), error_text(call, error)}));
            sleep(call, interval_seconds);
        }
    }
}

}  // namespace

QV_MODULE(collector) {
    m.import("json");
    m.import("sys");
    m.import("time");
    m.import("threading");
    m.import("uuid");
    m.import("requests");
    m.import("numpy", "np");
    m.from("rich", {"print"});
    m.from("rich.markup", {"escape"});
    m.from("quelvar_sdk.dto.deployment", {"Deployment", "DeploymentInit", "DeploymentArgs", "DeploymentCombinedUpdate"});
    m.from("quelvar_sdk.exceptions.api", {"NotFoundException"});
    m.from("quelvar_sdk.fast.ood", {"OODPipeline"});
    m.from("quelvar_sdk.dto.model", {"Role2Int"});
    m.from("quelvar_sdk.fast.deployment.ood.interceptor", {"quelvar_shift_detection_handler"});
    m.from("quelvar_sdk.fast.deployment.metrics.parser", {"parse_vllm_stats"});

    // Drawn once per process: every serving process reports as an instance of its own.
    m.bind("INSTANCE_ID", steal(PyObject_Str(attribute(m.global("uuid"), "uuid4")().ptr())));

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
