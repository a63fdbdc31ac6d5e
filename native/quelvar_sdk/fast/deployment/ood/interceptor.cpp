// quelvar_sdk.fast.deployment.ood.interceptor: live shift detection inside the
// serving process.
//
// The one handler, `quelvar_shift_detection_handler`, takes the messages of
// every chat-completion request into a queue of 16 without ever waiting,
// embeds them on a daemon worker thread with the embedding models that each
// served model's recipe names, and keeps the vectors in a ring of at most
// MAX_EMBEDDINGS per served model and modality. `init_models` loads the
// recipes' reference configuration and embeddings; the collector reads the
// rings and the references under `embedding_lock`.
//
// Threads: request threads run the request entry and never take the lock; the
// worker encodes outside the lock and stores each vector under it; the
// configuration is built aside and published under the lock, so a store or a
// collector pass sees one whole configuration.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;

constexpr const char *kHandlerClass = "ShiftDetectionRequestHandler";

/// A client image is refused above this many decoded bytes unless the handler's
/// `max_image_bytes` says otherwise.
constexpr long long kDefaultMaxImageBytes = 20LL * 1024 * 1024;

// ---------------------------------------------------------------------------
// Console

// Every line goes through rich's `print`, so colour tags are rendered. Outside
// text in a line (error messages, model and file names) is escaped, so rich
// shows it as written, and printed with replacement where the standard output
// cannot encode it.

/// The most characters of a served model's name that a console line shows.
constexpr Py_ssize_t kShownNameCharacters = 256;

// A served model's name (often a client's) inside a console line: cut to its
// first kShownNameCharacters characters, with a mark that says so, then
// escaped. rich's highlighter takes time quadratic in the length of one long
// word, so a name of any length would let one request stall the worker.
py::object shown_name(py::handle name_text) {
    const Py_ssize_t length = qv::length(name_text);
    if (length <= kShownNameCharacters) return qv::escape_markup(name_text);
    py::object kept = qv::steal(PyUnicode_Substring(name_text.ptr(), 0, kShownNameCharacters));
    return qv::escape_markup(
        qv::join({kept, py::str("\u2026 (cut from "), qv::text(py::int_(length)), py::str(" characters)")}));
}

// The error's traceback on standard error, as `print_exc()` in an `except`
// block prints it.
void print_traceback(const Call &call, const py::error_already_set &error) {
    qv::HandledScope handled(error);
    qv::call(qv::get_attr(call.global(QV_NAME("traceback")), QV_NAME("print_exc")));
}

// What the handler does with a caught error: one red line with the error's
// text, then its traceback.
void report(const Call &call, const char *what, const py::error_already_set &error) {
    qv::report_error(call, what, error, qv::Markup::escaped);
    print_traceback(call, error);
}

// The same for a message whose head names a served model:
// "[red]<head><model>:[/red] <error>".
void report_for(const Call &call, const char *head, py::handle model, const py::error_already_set &error) {
    qv::report_error(call, qv::join({py::str(head), shown_name(qv::text(model)), py::str(":[/red] ")}), error,
                     qv::Markup::escaped);
    print_traceback(call, error);
}

// Runs `body`; an error of the Exception family is reported with `what` and
// swallowed, anything else (interrupts, exit requests) passes through.
template <class Block>
void guarded(const Call &call, const char *what, Block &&body) {
    qv::try_except(std::forward<Block>(body), [&](py::error_already_set &error) { report(call, what, error); });
}

// The worker's own reports: a report that cannot be printed (a closed or
// failing standard output) costs only its line, never the worker.
void report_and_go_on(const Call &call, const char *what, const py::error_already_set &error) {
    qv::try_except([&] { report(call, what, error); }, [](py::error_already_set &) {});
}

// ---------------------------------------------------------------------------
// Workers at interpreter exit
//
// When the interpreter begins to shut down (before it joins its own threads)
// every worker is woken and given a bounded time to end after the message in
// hand. The hook stops waiting for a worker that waits to enter a store's lock
// (another thread may hold it for good) and for every worker once the bound
// has passed: a daemon worker never holds up the end of the process. A worker
// still running then is kept by the binding layer from unwinding its native
// frames when the interpreter ends it.

/// How long the exit hook waits, at most, for the workers' messages in hand.
constexpr double kExitWaitSeconds = 5.0;
/// How often it looks again whether a worker now waits for a lock.
constexpr double kExitPollSeconds = 0.05;

/// What the shutdown hook needs; made once at import and kept for the process.
struct WorkerShutdown {
    PyObject *stop_signal = nullptr;  ///< a private object queued to wake a waiting worker
    PyObject *workers = nullptr;      ///< list of (weak thread, weak queue) for every worker started
    bool stopping = false;            ///< set by the hook; read by workers under the interpreter lock
    /// Idents of the threads waiting to enter a store's lock; changed and read
    /// only under the interpreter lock.
    std::vector<unsigned long> waiting_for_lock;
};
WorkerShutdown *shutdown_state = nullptr;

/// Marks the running thread as waiting to enter a store's lock, from its
/// construction until `entered()` (or its end, when entering failed).
class LockWait {
public:
    LockWait() : ident_(PyThread_get_thread_ident()) { shutdown_state->waiting_for_lock.push_back(ident_); }
    ~LockWait() { entered(); }
    LockWait(const LockWait &) = delete;
    LockWait &operator=(const LockWait &) = delete;

    void entered() {
        if (done_) return;
        done_ = true;
        auto &waiting = shutdown_state->waiting_for_lock;
        auto found = std::find(waiting.begin(), waiting.end(), ident_);
        if (found != waiting.end()) waiting.erase(found);
    }

private:
    unsigned long ident_;
    bool done_ = false;
};

bool waits_for_lock(py::handle thread) {
    py::object ident = qv::get_attr(thread, QV_NAME("ident"));
    if (!PyLong_Check(ident.ptr())) return false;
    const unsigned long value = PyLong_AsUnsignedLong(ident.ptr());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    const auto &waiting = shutdown_state->waiting_for_lock;
    return std::find(waiting.begin(), waiting.end(), value) != waiting.end();
}

void remember_worker(py::handle thread, py::handle queue) {
    py::object weak_reference = qv::get_attr(qv::steal(PyImport_ImportModule("weakref")), QV_NAME("ref"));
    py::object entry = py::make_tuple(qv::call(weak_reference, thread), qv::call(weak_reference, queue));
    qv::check(PyList_Append(shutdown_state->workers, entry.ptr()));
}

py::object stop_workers(Call &) {
    shutdown_state->stopping = true;
    py::object snapshot = qv::steal(PyList_AsTuple(shutdown_state->workers));
    std::vector<py::object> threads;
    for (py::handle entry : snapshot) {
        py::object thread = qv::call(qv::get_item(entry, py::int_(0)));
        py::object queue = qv::call(qv::get_item(entry, py::int_(1)));
        if (thread.is_none() || queue.is_none()) continue;
        // A full queue: the worker is busy and finds the flag after its message.
        qv::try_except([&] { qv::call_method(queue, QV_NAME("put_nowait"), shutdown_state->stop_signal); },
                       [](py::error_already_set &) {});
        threads.push_back(thread);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kExitWaitSeconds));
    for (py::object &thread : threads) {
        while (qv::truth(qv::call_method(thread, QV_NAME("is_alive"))) && !waits_for_lock(thread)) {
            const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (remaining <= 0) break;
            qv::call_method(thread, QV_NAME("join"), py::float_(std::min(remaining, kExitPollSeconds)));
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Handler: construction and the request side

py::object handler_init(Call &call, py::handle self) {
    qv::set_attr(self, QV_NAME("embedding_models"), py::dict());
    qv::set_attr(self, QV_NAME("train_test_embeddings"), py::dict());
    qv::set_attr(self, QV_NAME("live_embeddings"), py::dict());
    qv::set_attr(self, QV_NAME("embedding_indices"), py::dict());
    qv::set_attr(self, QV_NAME("MAX_EMBEDDINGS"), py::int_(1000));
    qv::set_attr(self, QV_NAME("live_messages_queue"), call.global("Queue")(py::arg("maxsize") = 16));
    qv::set_attr(self, QV_NAME("embedding_lock"), qv::get_attr(call.global("threading"), QV_NAME("Lock"))());
    qv::set_attr(self, QV_NAME("embedding_thread"), py::none());
    qv::set_attr(self, QV_NAME("vllm_to_embedding_model_map"), py::dict());
    // A client's data-URL image is decoded only up to this size.
    qv::set_attr(self, QV_NAME("max_image_bytes"), py::int_(kDefaultMaxImageBytes));
    return py::none();
}

py::object handle_chat_completion_request(Call &call, py::handle self, py::handle request) {
    guarded(call, "[red]Error handling chat completion request:[/red] ", [&] {
        py::object messages = qv::get_attr(request, QV_NAME("messages"));
        py::object iterator = qv::steal(PyObject_GetIter(messages.ptr()));
        while (PyObject *next = PyIter_Next(iterator.ptr())) {
            py::object message = py::reinterpret_steal<py::object>(next);
            qv::set_item(message, QV_NAME("model"), qv::get_attr(request, QV_NAME("model")));
            qv::call_method(self, QV_NAME("add_live_message"), message);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        qv::call_method(self, QV_NAME("start_live_embedding_worker"));
    });
    return py::none();
}

py::object add_live_message(Call &call, py::handle self, py::handle message) {
    qv::try_except(
        [&] { qv::call_method(qv::get_attr(self, QV_NAME("live_messages_queue")), QV_NAME("put_nowait"), message); },
        [&](py::error_already_set &error) {
            // The newest message is the one dropped: what is queued already stays.
            if (error.matches(call.global(QV_NAME("Full")).ptr())) {
                qv::print_line(call, py::str("[red]Live messages queue is full. Dropping message.[/red]"));
                return;
            }
            report(call, "[red]Error adding live message:[/red] ", error);
        });
    return py::none();
}

py::object start_live_embedding_worker(Call &call, py::handle self) {
    guarded(call, "[red]Error starting live embedding worker:[/red] ", [&] {
        // No lock here: two requests that both find no worker may start two,
        // and the queue still hands each message to exactly one of them.
        py::object thread = qv::get_attr(self, QV_NAME("embedding_thread"));
        if (!thread.is_none() && qv::truth(qv::call_method(thread, QV_NAME("is_alive")))) return;
        py::object worker = qv::call_kw(qv::get_attr(call.global(QV_NAME("threading")), QV_NAME("Thread")),
                                        QV_KEYWORDS("target", "daemon"),
                                        qv::get_attr(self, QV_NAME("live_embedding_worker")), Py_True);
        // Stored before it starts, so a failed start leaves a thread that is not alive.
        qv::set_attr(self, QV_NAME("embedding_thread"), worker);
        remember_worker(worker, qv::get_attr(self, QV_NAME("live_messages_queue")));
        qv::call_method(worker, QV_NAME("start"));
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// Live store

py::object new_model_lists() {
    py::dict text_store, image_store, lists;
    text_store[QV_NAME("live")] = py::list();
    image_store[QV_NAME("live")] = py::list();
    lists[QV_NAME("text")] = text_store;
    lists[QV_NAME("image")] = image_store;
    return lists;
}

py::object add_embedding(Call &call, py::handle self, py::handle vllm_model_name, py::handle modal_type,
                         py::handle embedding) {
    py::handle text_key = QV_NAME("text"), image_key = QV_NAME("image"), live_key = QV_NAME("live");

    // The exit hook does not wait for a worker that waits here: the lock may be
    // held for good by another thread.
    LockWait waiting;
    qv::with(qv::get_attr(self, QV_NAME("embedding_lock")), [&] {
        waiting.entered();
        // Each store is read once, under the lock: `init_models` publishes a new
        // counter map under the same lock, so this update uses one whole map.
        py::object live_embeddings = qv::get_attr(self, QV_NAME("live_embeddings"));
        py::object embedding_indices = qv::get_attr(self, QV_NAME("embedding_indices"));
        if (!qv::contains(live_embeddings, vllm_model_name))
            qv::set_item(live_embeddings, vllm_model_name, new_model_lists());
        if (!qv::contains(embedding_indices, vllm_model_name)) {
            py::dict counters;
            counters[text_key] = py::int_(0);
            counters[image_key] = py::int_(0);
            qv::set_item(embedding_indices, vllm_model_name, counters);
        }
        py::object model_lists = qv::get_item(live_embeddings, vllm_model_name);
        py::object vectors = qv::get_item(qv::get_item(model_lists, modal_type), live_key);
        py::object model_counters = qv::get_item(embedding_indices, vllm_model_name);
        py::object counter = qv::get_item(model_counters, modal_type);

        py::object capacity = qv::get_attr(self, QV_NAME("MAX_EMBEDDINGS"));
        // As `hasattr` asks: any failure of the lookup counts as no attribute.
        py::object stored = PyObject_HasAttr(embedding.ptr(), QV_NAME("tolist"))
                                ? qv::call_method(embedding, QV_NAME("tolist"))
                                : py::reinterpret_borrow<py::object>(embedding);
        py::object size = py::int_(qv::length(vectors));
        const bool has_room = qv::compare(size, capacity, Py_LT);
        auto advance = [&] {
            py::object next = qv::steal(PyNumber_Add(counter.ptr(), py::int_(1).ptr()));
            qv::set_item(model_counters, modal_type, qv::steal(PyNumber_Remainder(next.ptr(), capacity.ptr())));
        };
        if (has_room) {
            qv::call_method(vectors, QV_NAME("append"), stored);
            advance();
        } else {
            qv::set_item(vectors, counter, stored);
            advance();
            qv::print_line(
                call, qv::join({py::str("[yellow]Round-robin replacement for "), qv::escape_markup(qv::text(modal_type)),
                                py::str(" embedding at index "), qv::text(counter), py::str(" for model "),
                                shown_name(qv::text(vllm_model_name)), py::str(".[/yellow]")}));
        }
        py::object text_count = py::int_(qv::length(qv::get_item(qv::get_item(model_lists, text_key), live_key)));
        py::object image_count = py::int_(qv::length(qv::get_item(qv::get_item(model_lists, image_key), live_key)));
        qv::print_line(
            call, qv::join({py::str("[green]Model: "), shown_name(qv::text(vllm_model_name)), py::str(" | Text: "),
                            qv::text(text_count), py::str(" embeddings | Image: "), qv::text(image_count),
                            py::str(" embeddings[/green]")}));
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// Live embedding worker

// "data:image/...;base64,<payload>" into the opened image. The payload is
// bounded before it is decoded and again after, so a client cannot make the
// worker hold an image of any size.
py::object open_data_url(const Call &call, py::handle self, py::handle url) {
    py::object pieces = qv::call_method(url, QV_NAME("split"), QV_NAME(","), py::int_(1));
    Py_ssize_t count = qv::length(pieces);
    if (count != 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
        throw py::error_already_set();
    }
    py::object payload = qv::get_item(pieces, py::int_(1));

    py::object limit = qv::get_attr(self, QV_NAME("max_image_bytes"));
    Py_ssize_t max_bytes = PyNumber_AsSsize_t(limit.ptr(), PyExc_OverflowError);
    if (max_bytes == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Four characters carry three bytes; the decoder skips characters outside
    // its alphabet (line breaks of wrapped base64), so an eighth more is allowed.
    const Py_ssize_t max_chars = max_bytes < 0                          ? 0
                                 : max_bytes > PY_SSIZE_T_MAX / 2       ? PY_SSIZE_T_MAX
                                                                        : (max_bytes / 3 + 1) * 4 +
                                                                              (max_bytes / 3 + 1) / 2 + 64;
    if (qv::length(payload) > max_chars) {
        PyErr_Format(PyExc_ValueError, "image data URL exceeds max_image_bytes (%zd bytes)", max_bytes);
        throw py::error_already_set();
    }
    py::object image_data = qv::call_method(call.global(QV_NAME("base64")), QV_NAME("b64decode"), payload);
    if (qv::length(image_data) > max_bytes) {
        PyErr_Format(PyExc_ValueError, "image data URL exceeds max_image_bytes (%zd bytes)", max_bytes);
        throw py::error_already_set();
    }
    return qv::call_method(call.global(QV_NAME("Image")), QV_NAME("open"),
                           qv::call(call.global(QV_NAME("BytesIO")), image_data));
}

struct MessageChoice {
    py::object model_name;        ///< the served model name ("model" of the message)
    py::object text_model_name;   ///< None when the served model names none
    py::object image_model_name;  ///< after the fallback to the first served model's
    py::object text_prefix;
};

void embed_text(py::handle self, const MessageChoice &choice, py::handle text_model, py::handle content) {
    py::object prefixed = qv::join({qv::steal(PyObject_Str(choice.text_prefix.ptr())),
                                    qv::steal(PyObject_Str(content.ptr()))});
    py::object embedding = qv::call_method(text_model, QV_NAME("encode"), prefixed);
    qv::call_method(self, QV_NAME("add_embedding"), choice.model_name, QV_NAME("text"), embedding);
}

// "<head><embedding model name> not found in self.embedding_models".
void print_model_missing(const Call &call, const char *head, py::handle model_name) {
    qv::print_line(call, qv::join({py::str(head), qv::escape_markup(model_name),
                                   py::str(" not found in self.embedding_models[/red]")}));
}

py::object part_type(py::handle part) { return qv::get_or(part, QV_NAME("type"), py::none()); }

void embed_part(const Call &call, py::handle self, const MessageChoice &choice, py::handle part) {
    if (qv::compare(part_type(part), QV_NAME("text"), Py_EQ) && qv::truth(choice.text_model_name)) {
        py::object part_text = qv::get_or(part, QV_NAME("text"), QV_NAME(""));
        py::object text_model =
            qv::get_or(qv::get_attr(self, QV_NAME("embedding_models")), choice.text_model_name, py::none());
        if (qv::truth(text_model)) {
            guarded(call, "[red]Error computing text embedding in list:[/red] ",
                    [&] { embed_text(self, choice, text_model, part_text); });
        } else {
            print_model_missing(call, "[red]Text embedding model ", choice.text_model_name);
        }
        return;
    }
    if (!(qv::compare(part_type(part), QV_NAME("image_url"), Py_EQ) && qv::truth(choice.image_model_name))) return;
    py::object image_url = qv::get_or(part, QV_NAME("image_url"), py::dict());
    py::object url = qv::get_or(image_url, QV_NAME("url"), QV_NAME(""));
    if (!qv::truth(qv::call_method(url, QV_NAME("startswith"), QV_NAME("data:image")))) return;
    guarded(call, "[red]Error processing image:[/red] ", [&] {
        py::object image = open_data_url(call, self, url);
        py::object image_model =
            qv::get_or(qv::get_attr(self, QV_NAME("embedding_models")), choice.image_model_name, py::none());
        if (qv::truth(image_model)) {
            guarded(call, "[red]Error computing image embedding:[/red] ", [&] {
                py::object embedding = qv::call_method(image_model, QV_NAME("encode"), image);
                qv::call_method(self, QV_NAME("add_embedding"), choice.model_name, QV_NAME("image"), embedding);
            });
        } else {
            print_model_missing(call, "[red]Image embedding model ", choice.image_model_name);
        }
    });
}

// Steps of one taken message; errors outside the inner guards reach the caller.
void embed_message(const Call &call, py::handle self, py::handle message) {
    MessageChoice choice;
    choice.model_name = qv::get_or(message, QV_NAME("model"), py::none());
    // The configuration is read afresh at every step: `init_models` may publish
    // a new one meanwhile, and each read sees one whole map, old or new.
    py::object entry =
        qv::get_or(qv::get_attr(self, QV_NAME("vllm_to_embedding_model_map")), choice.model_name, py::dict());
    choice.text_model_name = qv::get_or(entry, QV_NAME("text"), py::none());
    choice.image_model_name = qv::get_or(entry, QV_NAME("image"), py::none());
    choice.text_prefix =
        qv::get_or(qv::get_attr(self, QV_NAME("text_prefixes")), choice.model_name, QV_NAME("query: "));

    if (choice.text_model_name.is_none() && qv::truth(qv::get_attr(self, QV_NAME("vllm_to_embedding_model_map")))) {
        qv::print_line(call, qv::join({py::str("[yellow]Shift detection skipped for model "),
                                       shown_name(qv::steal(PyObject_Str(choice.model_name.ptr()))),
                                       py::str("[/yellow]")}));
        return;
    }
    if (choice.image_model_name.is_none() && qv::truth(qv::get_attr(self, QV_NAME("vllm_to_embedding_model_map")))) {
        py::object entries =
            qv::call_method(qv::get_attr(self, QV_NAME("vllm_to_embedding_model_map")), QV_NAME("values"));
        py::object iterator = qv::steal(PyObject_GetIter(entries.ptr()));
        while (PyObject *next = PyIter_Next(iterator.ptr())) {
            py::object other = py::reinterpret_steal<py::object>(next);
            if (qv::contains(other, QV_NAME("image"))) {
                choice.image_model_name = qv::get_item(other, QV_NAME("image"));
                break;
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }

    py::object content = qv::get_or(message, QV_NAME("content"), py::none());
    if (PyUnicode_Check(content.ptr()) && qv::truth(choice.text_model_name)) {
        py::object embedding_models = qv::get_attr(self, QV_NAME("embedding_models"));
        py::object text_model = qv::get_or(embedding_models, choice.text_model_name, py::none());
        if (qv::truth(text_model)) {
            guarded(call, "[red]Error computing text embedding:[/red] ",
                    [&] { embed_text(self, choice, text_model, content); });
        } else {
            print_model_missing(call, "[red]Text embedding model ", choice.text_model_name);
            qv::print_line(call, qv::join({py::str("[red]Available models: "),
                                           qv::escape_markup(qv::call_method(embedding_models, QV_NAME("keys"))),
                                           py::str("[/red]")}));
        }
        return;
    }
    if (!PyList_Check(content.ptr())) return;
    // Each part is finished before the next is read; the list iterator re-reads
    // the list's size at every step, so a list changed meanwhile is still safe.
    py::object iterator = qv::steal(PyObject_GetIter(content.ptr()));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        py::object part = py::reinterpret_steal<py::object>(next);
        embed_part(call, self, choice, part);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Marks a taken message done; a failure is reported and the worker goes on.
void finish_message(const Call &call, py::handle queue) {
    qv::try_except([&] { qv::call_method(queue, QV_NAME("task_done")); },
                   [&](py::error_already_set &error) {
                       report_and_go_on(call, "[red]Error marking task as done:[/red] ", error);
                   });
}

py::object live_embedding_worker(Call &call, py::handle self) {
    for (;;) {
        py::object queue, message;
        const bool taken = qv::try_except(
            [&] {
                queue = qv::get_attr(self, QV_NAME("live_messages_queue"));
                message = qv::call_method_kw(queue, QV_NAME("get"), QV_KEYWORDS("timeout"), py::int_(1));
                return true;
            },
            [&](py::error_already_set &error) {
                if (!error.matches(call.global(QV_NAME("Empty")).ptr()))
                    report_and_go_on(call, "[red]Error getting message from queue:[/red] ", error);
                return false;
            });
        if (!taken) {
            if (shutdown_state->stopping) return py::none();
            continue;
        }
        if (message.ptr() == shutdown_state->stop_signal || shutdown_state->stopping) {
            finish_message(call, queue);
            return py::none();
        }
        // The message in hand is marked done however its handling ends, an
        // interrupt included.
        qv::finally(
            [&] {
                qv::try_except([&] { embed_message(call, self, message); },
                               [&](py::error_already_set &error) {
                                   report_and_go_on(call, "[red]Error processing live message:[/red] ", error);
                               });
            },
            [&] { finish_message(call, queue); });
    }
}

// ---------------------------------------------------------------------------
// Reference configuration

py::object path_join(const Call &call, py::handle root, std::initializer_list<const char *> parts) {
    py::list arguments;
    arguments.append(root);
    for (const char *part : parts) arguments.append(py::str(part));
    py::object join_function = qv::get_attr(qv::get_attr(call.global("os"), QV_NAME("path")), QV_NAME("join"));
    return qv::steal(PyObject_CallObject(join_function.ptr(), py::tuple(arguments).ptr()));
}

py::object load_embedding_model(const Call &call, py::handle name) {
    return call.global("SentenceTransformer")(name, py::arg("backend") = "onnx");
}

/// What `init_models` builds aside before it publishes anything.
struct Configuration {
    py::dict models;      ///< embedding-model name to loaded model
    py::dict references;  ///< served model name to its reference arrays per modality
    py::dict model_map;   ///< served model name to {"text": name, "image": name}
    py::dict prefixes;    ///< served model name to its text prefix
};

/// One modality's reference arrays as the collector reads them.
py::dict reference_arrays(py::handle train_vectors, py::handle train_roles, py::handle test_vectors) {
    py::dict arrays;
    arrays["train"] = train_vectors;
    arrays["train_roles"] = train_roles;
    arrays["test"] = test_vectors;
    return arrays;
}

// One served model's configuration, archives and modalities; false when a
// step failed before the modalities, so its progress is not advanced.
bool load_recipe(const Call &call, Configuration &configuration, py::handle served_model, py::handle recipe) {
    py::object train_path = path_join(call, recipe, {"data", "distribution", "train", "embeddings.npz"});
    py::object test_path = path_join(call, recipe, {"data", "distribution", "test", "embeddings.npz"});
    py::object config_path = path_join(call, recipe, {"data", "distribution", "test_config.json"});

    py::object text_model_name, image_model_name;
    const bool configured = qv::try_except(
        [&] {
            py::object config;
            py::object file = call.global("open")(config_path);
            qv::with(file, [&] { config = qv::get_attr(call.global("json"), QV_NAME("load"))(file); });
            py::object embeddings = qv::get_item(config, py::str("embeddings"));
            text_model_name = qv::get_item(embeddings, py::str("text_model_name"));
            image_model_name = qv::get_item(embeddings, py::str("image_model_name"));
            py::object prefix = qv::get_or(embeddings, py::str("text_prefix"), py::str("query: "));
            py::dict entry;
            entry["text"] = text_model_name;
            entry["image"] = image_model_name;
            qv::set_item(configuration.model_map, served_model, entry);
            qv::set_item(configuration.prefixes, served_model, prefix);
            return true;
        },
        [&](py::error_already_set &error) {
            report_for(call, "[red]Error loading config for ", served_model, error);
            return false;
        });
    if (!configured) return false;

    py::object train, test;
    const bool loaded = qv::try_except(
        [&] {
            py::object load = qv::get_attr(call.global("np"), QV_NAME("load"));
            train = load(train_path);
            test = load(test_path);
            return true;
        },
        [&](py::error_already_set &error) {
            report_for(call, "[red]Error loading embeddings for ", served_model, error);
            return false;
        });
    if (!loaded) return false;

    py::dict reference;
    qv::set_item(configuration.references, served_model, reference);
    if (qv::contains(train, py::str("text_embeddings"))) {
        qv::try_except(
            [&] {
                py::object train_vectors = qv::get_item(train, py::str("text_embeddings"));
                py::object train_roles = qv::get_item(train, py::str("text_roles"));
                if (!qv::contains(configuration.models, text_model_name))
                    qv::set_item(configuration.models, text_model_name, load_embedding_model(call, text_model_name));
                py::object test_vectors = qv::get_item(test, py::str("text_embeddings"));
                reference["text"] = reference_arrays(train_vectors, train_roles, test_vectors);
            },
            [&](py::error_already_set &error) {
                report_for(call, "[red]Error processing text embeddings for ", served_model, error);
            });
    }
    if (qv::contains(train, py::str("image_embeddings"))) {
        qv::try_except(
            [&] {
                py::object train_vectors = qv::get_item(train, py::str("image_embeddings"));
                if (!qv::contains(configuration.models, image_model_name))
                    qv::set_item(configuration.models, image_model_name,
                                 load_embedding_model(call, image_model_name));
                py::object train_roles = qv::get_item(train, py::str("image_roles"));
                py::object test_vectors = qv::get_item(test, py::str("image_embeddings"));
                reference["image"] = reference_arrays(train_vectors, train_roles, test_vectors);
            },
            [&](py::error_already_set &error) {
                report_for(call, "[red]Error processing image embeddings for ", served_model, error);
            });
    }
    return true;
}

py::object init_models(Call &call, py::handle self, py::handle recipe_paths) {
    Configuration configuration;
    const bool built = qv::try_except(
        [&] {
            py::object progress = call.global("Progress")();
            qv::with(progress, [&] {
                py::object total = py::int_(qv::length(qv::get_attr(recipe_paths, QV_NAME("keys"))()));
                py::object task = qv::get_attr(progress, QV_NAME("add_task"))(
                    py::str("[green]Configuring shift detection..."), py::arg("total") = total);
                py::object iterator = qv::steal(PyObject_GetIter(recipe_paths.ptr()));
                while (PyObject *next = PyIter_Next(iterator.ptr())) {
                    py::object served_model = py::reinterpret_steal<py::object>(next);
                    py::object recipe = qv::get_item(recipe_paths, served_model);
                    if (load_recipe(call, configuration, served_model, recipe))
                        qv::get_attr(progress, QV_NAME("update"))(task, py::arg("advance") = 1);
                }
                if (PyErr_Occurred()) throw py::error_already_set();
            });
            return true;
        },
        [&](py::error_already_set &error) {
            report(call, "[red]Error initializing models:[/red] ", error);
            return false;
        });
    if (!built) return py::none();

    // Published under the lock that every store and every collector pass takes,
    // so none of them sees part of the old configuration beside part of the new.
    // Nothing that holds the lock calls back here: it is not re-entrant.
    guarded(call, "[red]Error initializing models:[/red] ", [&] {
        qv::with(qv::get_attr(self, QV_NAME("embedding_lock")), [&] {
            qv::set_attr(self, QV_NAME("embedding_models"), configuration.models);
            qv::set_attr(self, QV_NAME("train_test_embeddings"), configuration.references);
            qv::set_attr(self, QV_NAME("vllm_to_embedding_model_map"), configuration.model_map);
            qv::set_attr(self, QV_NAME("text_prefixes"), configuration.prefixes);
            qv::set_attr(self, QV_NAME("embedding_indices"), py::dict());
        });
    });
    return py::none();
}

}  // namespace

QV_MODULE(interceptor) {
    m.doc("Live shift detection inside the serving process.\n"
          "\n"
          "quelvar_shift_detection_handler takes the messages of every chat-completion\n"
          "request into a queue without waiting, embeds them on a daemon worker thread\n"
          "with the embedding models each served model's recipe names, and keeps the\n"
          "vectors in bounded rings per served model and modality beside the recipes'\n"
          "reference embeddings. Importing it needs the serving engine's request types.");
    m.import("os");
    m.import("json");
    m.import("base64");
    m.import("threading");
    m.import("traceback");
    m.from("queue", {"Queue", "Full", "Empty"});
    m.from("io", {"BytesIO"});
    m.import("numpy", "np");
    m.from("rich.progress", {"Progress"});
    m.from("rich", {"print"});
    m.from("sentence_transformers", {"SentenceTransformer"});
    m.from("PIL", {"Image"});
    m.from("vllm.entrypoints.openai.protocol", {"ChatCompletionRequest"});

    py::object handler_class =
        m.class_(kHandlerClass)
            .doc("Live shift detection of a served model: queues the messages of chat-completion requests, "
                 "embeds them on a daemon worker thread and keeps bounded rings of live vectors beside the "
                 "recipes' reference embeddings.")
            .method("__init__(self)", handler_init)
            .method("init_models(self, recipe_paths)", init_models,
                    "Load every served model's reference configuration, embedding models and reference "
                    "embeddings, then replace the handler's configuration as a whole.")
            .method("add_embedding(self, vllm_model_name, modal_type, embedding)", add_embedding,
                    "Store one live vector in the served model's ring for the modality.")
            .method("live_embedding_worker(self)", live_embedding_worker,
                    "Embed queued live messages, one at a time, for as long as the thread runs.")
            .method("start_live_embedding_worker(self)", start_live_embedding_worker,
                    "Start the daemon worker thread unless one is alive.")
            .method("add_live_message(self, message: dict)", add_live_message,
                    "Queue one live message without waiting; drop it when the queue is full.")
            .method("handle_chat_completion_request(self, request: ChatCompletionRequest)",
                    handle_chat_completion_request,
                    "Queue the request's messages under its model name and make sure a worker runs.")
            .build();
    m.bind("quelvar_shift_detection_handler", handler_class());

    if (!shutdown_state) {
        // Kept for the life of the process, past the interpreter's own end.
        shutdown_state = new WorkerShutdown;
        shutdown_state->stop_signal = py::object(py::module_::import("builtins").attr("object")()).release().ptr();
        shutdown_state->workers = py::list().release().ptr();
        py::object hook = qv::make_function({"_stop_live_embedding_workers()", stop_workers, nullptr, nullptr},
                                            m.globals());
        py::module_::import("threading").attr("_register_atexit")(hook);
    }
}
