// quelvar_sdk.fast.processes.tavrick: the process runner.
//
// Runs scripts and commands as child processes whose output is shown live: the
// child writes to the slave side of a pseudo-terminal of its own, and one
// reader thread (a `threading.Thread` whose target is a native function)
// relays the master side to the interpreter's standard output. In the
// background the caller gets a `QuelvarProcess` handle. Inside a notebook the
// command runs through the notebook's shell object instead, always from a
// private script file, so that the notebook never evaluates or substitutes
// anything of the command line itself.
//
// Every standard-library service is read from the module's globals when it is
// used, so callers and tests can replace one. The relay reads the master side
// directly with the interpreter lock released while `os.read` is still the
// interpreter's own; a replaced `os.read` is called instead.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include "quelvar_sdk/fast/processes/descriptors.hpp"

#include <climits>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
namespace processes = quelvar::processes;
using qv::Call;

/// One read of the relay: at most this many bytes, whatever the terminal has ready.
constexpr std::size_t relay_chunk_size = 1048576;

/// The descriptor an integer object names, when it is an exact int in range.
std::optional<int> descriptor_of(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    long number = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (overflow || number < 0 || number > INT_MAX) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<int>(number);
}

/// Closes a descriptor that belongs to this module; nothing to report if it is
/// already gone.
void close_descriptor(py::handle value) {
    if (auto descriptor = descriptor_of(value)) ::close(*descriptor);
}

// ---------------------------------------------------------------------------
// Process identifiers

/// True for an identifier that may name a job of ours: above 1. Signalling 0
/// or a negative number would reach the caller's process group or every
/// process of the user, and 1 is the system's first process, never a job.
bool is_job_identifier(py::handle number) { return qv::compare(number, py::int_(1), Py_GT); }

/// What a signal for the handle's `pid` is sent to, or nothing when no signal
/// may be sent: no identifier, or one that names no job. A value that is no
/// integer at all goes to `os.kill` unchanged, which refuses it.
std::optional<py::object> signal_target(py::handle pid) {
    if (pid.is_none()) return std::nullopt;
    PyObject *index = PyNumber_Index(pid.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(pid);
    }
    py::object number = py::reinterpret_steal<py::object>(index);
    if (!is_job_identifier(number)) return std::nullopt;
    return number;
}

/// `os.kill(target, number)`; false when it raised `OSError`.
bool send_signal(const Call &call, py::handle target, py::handle number) {
    try {
        // Called for every probe of a wait.
        qv::call_method(call.global(QV_NAME("os")), QV_NAME("kill"), target, number);
        return true;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
}

py::object signal_number(const Call &call, const char *name) { return call.global("signal").attr(name); }

void mark_finished(py::handle self) { qv::set_attr(self, QV_NAME("_is_running"), Py_False); }

// ---------------------------------------------------------------------------
// QuelvarProcess

py::object process_init(Call &, py::handle self, py::handle process, py::handle thread, py::handle return_code_path,
                        py::handle log_file, py::handle pid, py::handle ipython_mode) {
    qv::set_attr(self, QV_NAME("process"), process);
    qv::set_attr(self, QV_NAME("thread"), thread);
    qv::set_attr(self, QV_NAME("return_code_path"), return_code_path);
    qv::set_attr(self, QV_NAME("log_file"), log_file);
    qv::set_attr(self, QV_NAME("pid"), pid);
    qv::set_attr(self, QV_NAME("ipython_mode"), ipython_mode);
    qv::set_attr(self, QV_NAME("_is_running"), Py_True);
    return py::none();
}

py::object process_is_running(Call &call, py::handle self) {
    if (!qv::truth(qv::get_attr(self, QV_NAME("_is_running")))) return py::bool_(false);
    if (qv::truth(qv::get_attr(self, QV_NAME("ipython_mode")))) {
        auto target = signal_target(qv::get_attr(self, QV_NAME("pid")));
        if (!target) return py::bool_(false);
        if (send_signal(call, *target, py::int_(0))) return py::bool_(true);
        mark_finished(self);
        return py::bool_(false);
    }
    py::object process = qv::get_attr(self, QV_NAME("process"));
    if (process.is_none()) return py::bool_(false);
    if (qv::call_method(process, QV_NAME("poll")).is_none()) return py::bool_(true);
    mark_finished(self);
    return py::bool_(false);
}

/// The status written in the return-code file, or None when it holds none.
py::object read_return_code_file(const Call &call, py::handle path) {
    try {
        qv::With file(call.global("open")(path, "r"));
        py::object code;
        try {
            py::object text =
                qv::call_method(qv::call_method(file.value(), QV_NAME("read")), QV_NAME("strip"));
            code = qv::steal(PyNumber_Long(text.ptr()));
        } catch (py::error_already_set &error) {
            if (!file.exit_with(error)) throw;
            return py::none();
        }
        file.exit();
        return code;
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
}

py::object process_get_return_code(Call &call, py::handle self) {
    if (qv::truth(qv::call_method(self, QV_NAME("is_running")))) return py::none();
    if (qv::truth(qv::get_attr(self, QV_NAME("ipython_mode")))) return py::none();
    py::object process = qv::get_attr(self, QV_NAME("process"));
    if (!process.is_none()) return qv::get_attr(process, QV_NAME("returncode"));
    py::object path = qv::get_attr(self, QV_NAME("return_code_path"));
    // An integer is no path: `open` would take it for a descriptor of this
    // process, read it and close it.
    if (PyLong_Check(path.ptr())) return py::none();
    if (qv::truth(path) && qv::truth(call.global("os").attr("path").attr("exists")(path)))
        return read_return_code_file(call, path);
    return py::none();
}

py::object process_terminate(Call &call, py::handle self, py::handle timeout) {
    if (!qv::truth(qv::call_method(self, QV_NAME("is_running")))) return py::bool_(true);

    if (qv::truth(qv::get_attr(self, QV_NAME("ipython_mode")))) {
        // The identifier is read anew for every signal, as the attribute may be reassigned.
        auto target = signal_target(qv::get_attr(self, QV_NAME("pid")));
        if (!target) return py::bool_(true);
        if (!send_signal(call, *target, signal_number(call, "SIGTERM"))) {
            mark_finished(self);
            return py::bool_(true);
        }
        long long repetitions = qv::clamped_integer(timeout);
        for (long long i = 0; i < repetitions; ++i) {
            qv::call_method(call.global(QV_NAME("time")), QV_NAME("sleep"), py::int_(1));
            target = signal_target(qv::get_attr(self, QV_NAME("pid")));
            if (!target || !send_signal(call, *target, py::int_(0))) {
                mark_finished(self);
                return py::bool_(true);
            }
        }
        target = signal_target(qv::get_attr(self, QV_NAME("pid")));
        if (target && !send_signal(call, *target, signal_number(call, "SIGKILL"))) return py::bool_(false);
        mark_finished(self);
        return py::bool_(true);
    }

    py::object process = qv::get_attr(self, QV_NAME("process"));
    qv::call_method(process, QV_NAME("terminate"));
    try {
        qv::call_method_kw(process, QV_NAME("wait"), QV_KEYWORDS("timeout"), timeout);
    } catch (py::error_already_set &error) {
        if (!error.matches(call.global("subprocess").attr("TimeoutExpired"))) throw;
        qv::call_method(process, QV_NAME("kill"));
        qv::call_method(process, QV_NAME("wait"));
    }
    mark_finished(self);
    return py::bool_(true);
}

py::object process_wait(Call &call, py::handle self, py::handle timeout) {
    if (qv::truth(qv::get_attr(self, QV_NAME("ipython_mode")))) {
        py::object time = call.global("time");
        if (!timeout.is_none()) {
            py::object deadline = qv::steal(
                PyNumber_Add(qv::call_method(time, QV_NAME("time")).ptr(), timeout.ptr()));
            while (qv::compare(qv::call_method(time, QV_NAME("time")), deadline, Py_LT)) {
                if (!qv::truth(qv::call_method(self, QV_NAME("is_running"))))
                    return qv::call_method(self, QV_NAME("get_return_code"));
                qv::call_method(time, QV_NAME("sleep"), py::float_(0.5));
            }
            return py::none();
        }
        while (qv::truth(qv::call_method(self, QV_NAME("is_running"))))
            qv::call_method(time, QV_NAME("sleep"), py::float_(0.5));
        return qv::call_method(self, QV_NAME("get_return_code"));
    }
    py::object process = qv::get_attr(self, QV_NAME("process"));
    if (process.is_none()) return qv::call_method(self, QV_NAME("get_return_code"));
    try {
        py::object status = qv::call_method_kw(process, QV_NAME("wait"), QV_KEYWORDS("timeout"), timeout);
        mark_finished(self);
        return status;
    } catch (py::error_already_set &error) {
        if (!error.matches(call.global("subprocess").attr("TimeoutExpired"))) throw;
        return py::none();
    }
}

py::object process_str(Call &, py::handle self) {
    py::object status;
    if (qv::truth(qv::call_method(self, QV_NAME("is_running")))) {
        status = py::str("running");
    } else {
        py::object code = qv::text(qv::call_method(self, QV_NAME("get_return_code")));
        status = qv::join({py::str("completed (return code: "), code, py::str(")")});
    }
    py::object pid = qv::text(qv::get_attr(self, QV_NAME("pid")));
    return qv::join({py::str("QuelvarProcess(pid="), pid, py::str(", status="), status, py::str(")")});
}

py::object process_repr(Call &, py::handle self) { return qv::call_method(self, QV_NAME("__str__")); }

// ---------------------------------------------------------------------------
// The relay

/// What one call's reader shares with the call that started it.
struct Relay {
    std::optional<int> master;  ///< the master side as a C descriptor, when `master_fd` is one
    bool taken = false;         ///< the reader has begun: it alone may read and close the master side
    bool released = false;      ///< the master side is closed; nothing may use its number any more
};

Relay &relay_of(py::handle capsule) {
    auto *relay = static_cast<Relay *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (!relay) throw py::error_already_set();
    return *relay;
}

void release_master(Relay &relay) {
    if (relay.released) return;
    relay.released = true;
    if (relay.master) ::close(*relay.master);
}

/// Hands one chunk to the current standard output and flushes it. A stream
/// that refuses the chunk loses it: the relay goes on reading, so a child
/// never blocks on a full terminal because the caller's output is broken.
void hand_on(const Call &call, py::handle chunk) {
    qv::try_except([&] {
        py::object sys = call.global(QV_NAME("sys"));
        py::object stdout_stream = qv::get_attr(sys, QV_NAME("stdout"));
        int has_buffer = PyObject_HasAttrWithError(stdout_stream.ptr(), QV_NAME("buffer"));
        qv::check(has_buffer);
        if (has_buffer)
            qv::call_method(qv::get_attr(stdout_stream, QV_NAME("buffer")), QV_NAME("write"), chunk);
        else
            qv::call_method(stdout_stream, QV_NAME("write"), chunk);
        qv::call_method(qv::get_attr(sys, QV_NAME("stdout")), QV_NAME("flush"));
    }, [](const py::error_already_set &) {});
}

/// Relays until the master side reports its end (or any read error).
void relay_output(const Call &call, Relay &relay, py::handle master_fd, py::handle original_read) {
    std::unique_ptr<char[]> buffer;
    while (true) {
        py::object chunk;
        py::object read = qv::get_attr(call.global(QV_NAME("os")), QV_NAME("read"));
        if (read.ptr() == original_read.ptr() && relay.master) {
            if (!buffer) buffer = std::make_unique<char[]>(relay_chunk_size);
            ssize_t count;
            {
                py::gil_scoped_release unlocked;
                count = processes::read_some(*relay.master, buffer.get(), relay_chunk_size);
            }
            if (count <= 0) return;
            chunk = qv::steal(PyBytes_FromStringAndSize(buffer.get(), count));
        } else {
            try {
                chunk = qv::call(read, master_fd, py::int_(relay_chunk_size));
            } catch (py::error_already_set &error) {
                if (error.matches(PyExc_OSError)) return;
                throw;
            }
            if (!qv::truth(chunk)) return;
        }
        hand_on(call, chunk);
    }
}

/// `run_with_live_output.<locals>.output_reader`: the reader thread's target.
/// Its data: (relay, master_fd, daemon, process, return_code_path, os.read as imported).
py::object output_reader(Call &call) {
    auto [relay_capsule, master_fd, daemon, process, return_code_path, original_read] = call.data<6>();
    Relay &relay = relay_of(relay_capsule);
    // The reader runs once: after it the descriptor number may name another file.
    if (relay.taken || relay.released) return py::none();
    relay.taken = true;
    try {
        relay_output(call, relay, master_fd, original_read);
    } catch (...) {
        release_master(relay);
        throw;
    }
    release_master(relay);

    if (qv::truth(daemon) && qv::truth(return_code_path)) {
        qv::call_method(process, QV_NAME("wait"));
        qv::With file(call.global("open")(return_code_path, "w"));
        try {
            py::object code = qv::steal(PyObject_Str(qv::get_attr(process, QV_NAME("returncode")).ptr()));
            qv::call_method(file.value(), QV_NAME("write"), code);
        } catch (py::error_already_set &error) {
            if (!file.exit_with(error)) throw;
            return py::none();
        }
        file.exit();
    }
    return py::none();
}

/// `os.unlink(path)`, where a file that cannot be removed (or is gone
/// already) is no error of the caller's run.
void remove_quietly(const Call &call, py::handle path) {
    qv::try_except([&] { call.global("os").attr("unlink")(path); }, [](const py::error_already_set &) {});
}

/// Releases what a start that failed before the reader took over has made:
/// both sides of the pair and the still empty return-code file.
void release_failed_start(const Call &call, Relay &relay, py::handle slave_fd, py::handle return_code_path) {
    release_master(relay);
    if (slave_fd) close_descriptor(slave_fd);
    if (return_code_path && !return_code_path.is_none()) remove_quietly(call, return_code_path);
}

py::object run_with_live_output(Call &call, py::handle command, py::handle daemon, py::handle env) {
    const bool background = qv::truth(daemon);

    std::vector<py::object> pair = qv::unpack(call.global("pty").attr("openpty")(), 2);
    py::object master_fd = pair[0], slave_fd = pair[1];
    auto relay_owner = std::make_unique<Relay>();
    relay_owner->master = descriptor_of(master_fd);
    Relay &relay = *relay_owner;
    py::capsule relay_capsule(relay_owner.get(), [](void *pointer) { delete static_cast<Relay *>(pointer); });
    relay_owner.release();

    py::object return_code_path = py::none();
    py::object process;
    try {
        if (background) {
            py::object file = call.global("tempfile").attr("NamedTemporaryFile")(py::arg("delete") = false);
            return_code_path = qv::get_attr(file, QV_NAME("name"));
            qv::call_method(file, QV_NAME("close"));
        }
        // A text command is split like a shell line, but no shell ever runs it.
        py::object arguments = PyUnicode_Check(command.ptr()) ? py::object(call.global("shlex").attr("split")(command))
                                                              : py::reinterpret_borrow<py::object>(command);
        process = call.global("subprocess").attr("Popen")(arguments, py::arg("stdout") = slave_fd,
                                                         py::arg("stderr") = slave_fd, py::arg("text") = true,
                                                         py::arg("env") = env);
    } catch (...) {
        release_failed_start(call, relay, slave_fd, return_code_path);
        throw;
    }

    py::object reader_thread;
    try {
        call.global("os").attr("close")(slave_fd);
        py::handle original_read = call.data();  // `os.read` as the module imported it
        py::object reader = qv::make_function(
            {"output_reader() -> None", output_reader, nullptr, "run_with_live_output.<locals>"}, call.globals(),
            py::make_tuple(relay_capsule, master_fd, daemon, process, return_code_path, original_read));
        reader_thread = call.global("threading").attr("Thread")(py::arg("target") = reader);
        qv::set_attr(reader_thread, QV_NAME("daemon"), daemon);
        qv::call_method(reader_thread, QV_NAME("start"));
    } catch (...) {
        // A reader that never began leaves the master side to us; closing it
        // hangs up the child's terminal, so the child cannot block on it.
        if (!relay.taken) release_master(relay);
        throw;
    }

    if (!background) {
        qv::call_method(reader_thread, QV_NAME("join"));
        qv::call_method(process, QV_NAME("wait"));
        return qv::get_attr(process, QV_NAME("returncode"));
    }
    py::dict keywords;
    keywords["process"] = process;
    keywords["thread"] = reader_thread;
    keywords["return_code_path"] = return_code_path;
    keywords["pid"] = qv::get_attr(process, QV_NAME("pid"));
    return qv::steal(PyObject_Call(call.global("QuelvarProcess").ptr(), py::tuple().ptr(), keywords.ptr()));
}

// ---------------------------------------------------------------------------
// The script runner

/// `" ".join(shlex.quote(item) for item in command_list)`.
py::str command_text(const Call &call, py::handle command_list) {
    py::object quote = call.global("shlex").attr("quote");
    py::list quoted;
    py::object items = qv::steal(PySequence_Tuple(command_list.ptr()));
    for (py::handle item : items) quoted.append(quote(item));
    return py::str(" ").attr("join")(quoted);
}

/// True when a path may stand bare in a line that the notebook shell expands.
bool is_bare_path(py::handle path) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return processes::is_bare_shell_word(std::string_view(text, static_cast<std::size_t>(size)));
}

/// `tempfile.mkstemp(**keywords)` as (descriptor, path).
std::pair<py::object, py::object> make_temporary(const Call &call, py::dict keywords) {
    py::object made = qv::steal(PyObject_Call(call.global("tempfile").attr("mkstemp").ptr(),
                                                   py::tuple().ptr(), keywords.ptr()));
    std::vector<py::object> parts = qv::unpack(made, 2);
    return {parts[0], parts[1]};
}

/// Writes `text` into a new private script file and returns its path, which
/// is made of characters a notebook shell line can carry bare.
py::object write_private_script(const Call &call, py::handle text) {
    py::object os = call.global("os");
    py::dict keywords;
    keywords["prefix"] = "quelvar_";
    keywords["suffix"] = ".sh";
    auto [descriptor, path] = make_temporary(call, keywords);
    if (!is_bare_path(path)) {
        // The temporary directory's own name would need quoting: use /tmp.
        qv::finally([&] { os.attr("close")(descriptor); }, [&] { os.attr("unlink")(path); });
        keywords["dir"] = "/tmp";
        std::tie(descriptor, path) = make_temporary(call, keywords);
    }
    try {
        py::object encoded = os.attr("fsencode")(text);
        char *data = nullptr;
        Py_ssize_t size = 0;
        qv::check(PyBytes_AsStringAndSize(encoded.ptr(), &data, &size));
        auto target = descriptor_of(descriptor);
        if (!target) qv::raise(PyExc_TypeError, "mkstemp returned no file descriptor");
        bool written;
        {
            py::gil_scoped_release unlocked;
            written = processes::write_all(*target, data, static_cast<std::size_t>(size));
        }
        if (!written) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
        os.attr("close")(descriptor);
    } catch (...) {
        close_descriptor(descriptor);
        qv::rethrow_after(std::current_exception(), [&] { remove_quietly(call, path); });
    }
    return path;
}

/// Runs `body` with the private script `script` in place; whatever way the
/// body fails, the script (which holds the whole command line) is removed
/// before the error goes on.
template <typename Block>
auto removing_script_on_failure(const Call &call, py::handle script, Block &&body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        qv::rethrow_after(std::current_exception(), [&] { remove_quietly(call, script); });
    }
}

/// The notebook shell's namespace, where it keeps the status of its last
/// command; an empty object when it has none that is a dict.
py::object shell_namespace(py::handle shell) {
    PyObject *namespace_ = nullptr;
    qv::check(PyObject_GetOptionalAttr(shell.ptr(), QV_NAME("user_ns"), &namespace_));
    py::object owned = py::reinterpret_steal<py::object>(namespace_);
    if (!namespace_ || !PyDict_Check(namespace_)) return py::object();
    return owned;
}

/// Foreground run inside a notebook: the exit status the shell records for
/// this command (negative for a signal), 0 when it records none.
py::object run_in_notebook(const Call &call, py::handle shell, py::handle command_str) {
    qv::print_line(call, qv::join({py::str("Detected IPython/Colab environment. Running command: "), command_str}));
    // A status an earlier command left behind is not this command's.
    if (py::object before = shell_namespace(shell))
        qv::check(PyDict_PopString(before.ptr(), "_exit_code", nullptr));
    py::object script = write_private_script(call, qv::join({py::str("exec "), command_str, py::str("\n")}));
    removing_script_on_failure(call, script, [&] {
        qv::call_method(shell, QV_NAME("system"), qv::join({py::str("/bin/sh "), script}));
    });
    remove_quietly(call, script);
    py::object user_namespace = shell_namespace(shell);
    if (!user_namespace) return py::int_(0);
    PyObject *status = nullptr;
    qv::check(PyDict_GetItemStringRef(user_namespace.ptr(), "_exit_code", &status));
    py::object owned = py::reinterpret_steal<py::object>(status);
    if (status && PyLong_CheckExact(status)) return owned;
    return py::int_(0);
}

/// The default log path of a notebook background job: a new file of its own
/// in /tmp, named after the script and the start time.
py::object default_log_path(const Call &call, py::handle script_path) {
    py::object script_name = call.global("os").attr("path").attr("basename")(script_path);
    py::object seconds = qv::text(qv::steal(PyNumber_Long(call.global("time").attr("time")().ptr())));
    py::dict keywords;
    keywords["prefix"] = qv::join({script_name, py::str("_"), seconds, py::str("_")});
    keywords["suffix"] = ".log";
    keywords["dir"] = "/tmp";
    auto [descriptor, path] = make_temporary(call, keywords);
    call.global("os").attr("close")(descriptor);
    return path;
}

/// The job's process identifier from the last line the shell printed, or
/// nothing when there is none, it is no integer, or it names no job.
std::optional<py::object> read_job_pid(py::handle pid_output) {
    try {
        py::object last = qv::steal(PyObject_GetItem(pid_output.ptr(), py::int_(-1).ptr()));
        py::object number = qv::steal(PyNumber_Long(qv::call_method(last, QV_NAME("strip")).ptr()));
        if (!is_job_identifier(number)) return std::nullopt;
        return number;
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_IndexError) || error.matches(PyExc_ValueError)) return std::nullopt;
        throw;
    }
}

/// Background run inside a notebook: a `QuelvarProcess` that knows the job by
/// its identifier. The script removes itself once the job has started; a
/// start that fails removes it here.
py::object run_in_notebook_background(const Call &call, py::handle shell, py::handle command_str,
                                      py::handle script_path, py::handle log_file) {
    qv::print_line(call, py::str("Detected IPython/Colab environment with daemon=True. Using background execution."));
    py::object log_path = qv::truth(log_file) ? py::reinterpret_borrow<py::object>(log_file)
                                              : default_log_path(call, script_path);
    py::str quoted_log = call.global("shlex").attr("quote")(log_path);
    py::object body = py::str("rm -f -- \"$0\"\n");
    py::object redirect;
    if (is_bare_path(log_path)) {
        redirect = qv::join({quoted_log, py::str(" 2>&1")});
    } else {
        // A path the notebook shell would expand is opened by the script instead.
        body = qv::join({body, py::str("exec > "), quoted_log, py::str(" 2>&1\n")});
        redirect = py::str("/dev/null 2>&1");
    }
    body = qv::join({body, py::str("exec "), command_str, py::str("\n")});
    py::object script = write_private_script(call, body);
    return removing_script_on_failure(call, script, [&]() -> py::object {
        py::object line = qv::join({py::str("nohup /bin/sh "), script, py::str(" > "), redirect, py::str(" & echo $!")});
        py::object pid_output = qv::call_method(shell, QV_NAME("getoutput"), line);

        py::dict keywords;
        keywords["process"] = py::none();
        keywords["log_file"] = log_path;
        if (auto pid = read_job_pid(pid_output)) {
            qv::print_line(call, qv::join({py::str("Started daemon process with PID: "), qv::text(*pid),
                                           py::str(" (log: "), qv::text(log_path), py::str(")")}));
            keywords["pid"] = *pid;
        } else {
            qv::print_line(call, qv::join({py::str("Warning: Could not determine PID of daemon process (log: "),
                                           qv::text(log_path), py::str(")")}));
        }
        keywords["ipython_mode"] = true;
        return qv::steal(PyObject_Call(call.global("QuelvarProcess").ptr(), py::tuple().ptr(), keywords.ptr()));
    });
}

/// Refuses a NUL in text the notebook shell would run or open: the shell drops
/// it without a word, where a process start outside a notebook refuses it.
void refuse_embedded_nul(py::handle text) {
    if (PyUnicode_Check(text.ptr()) && qv::contains(text, py::str("\0", 1)))
        qv::raise(PyExc_ValueError, "embedded null byte");
}

/// `from IPython import get_ipython; get_ipython()`, or None when the package
/// (or the name) cannot be imported.
py::object notebook_shell(const Call &call) {
    py::tuple fromlist = py::make_tuple("get_ipython");
    PyObject *package = PyImport_ImportModuleLevel("IPython", call.globals().ptr(), nullptr, fromlist.ptr(), 0);
    if (!package) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object owned = py::reinterpret_steal<py::object>(package);
    PyObject *get_ipython = PyObject_GetAttr(package, QV_NAME("get_ipython"));
    if (!get_ipython) {
        // `from IPython import get_ipython` fails with ImportError here.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return qv::call(py::reinterpret_steal<py::object>(get_ipython));
}

py::object run_script(Call &call, py::handle script_path, py::handle args, py::handle script_args,
                      py::handle python_executable, py::handle env_vars, py::handle daemon, py::handle working_dir,
                      py::handle log_file) {
    py::object os = call.global("os");

    if (!qv::truth(os.attr("path").attr("exists")(script_path)))
        qv::raise(PyExc_FileNotFoundError, qv::join({py::str("Script not found: "), script_path}));

    py::list command_list;
    command_list.append(python_executable);
    command_list.append(script_path);
    if (!args.is_none()) {
        py::object json_text;
        try {
            json_text = call.global("json").attr("dumps")(args);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_TypeError)) throw;
            qv::raise_with_context(PyExc_TypeError, "args must be a dict or have model_dump_json() method", error);
        }
        command_list.append("--args");
        command_list.append(json_text);
    }
    if (qv::truth(script_args)) qv::call_method(command_list, QV_NAME("extend"), script_args);

    py::object environment = qv::call_method(qv::get_attr(os, QV_NAME("environ")), QV_NAME("copy"));
    if (qv::truth(env_vars)) qv::call_method(environment, QV_NAME("update"), env_vars);

    py::str command_str = command_text(call, command_list);

    auto run = [&]() -> py::object {
        py::object shell = notebook_shell(call);
        if (shell.is_none()) {
            return call.global("run_with_live_output")(command_list, py::arg("daemon") = daemon,
                                                       py::arg("env") = environment);
        }
        refuse_embedded_nul(command_str);
        if (!qv::truth(daemon)) return run_in_notebook(call, shell, command_str);
        refuse_embedded_nul(log_file);
        return run_in_notebook_background(call, shell, command_str, script_path, log_file);
    };

    if (!qv::truth(working_dir)) return run();
    py::object original_directory = os.attr("getcwd")();
    os.attr("chdir")(working_dir);
    // An error of changing back replaces the run's, with it as context.
    return qv::finally(run, [&] { call.global("os").attr("chdir")(original_directory); });
}

}  // namespace

QV_MODULE(tavrick) {
    m.doc("The process runner.\n"
          "\n"
          "run_script runs scripts and commands as child processes whose output is shown\n"
          "live through a pseudo-terminal of their own; in the background the caller gets\n"
          "a QuelvarProcess handle. Inside a notebook the command runs through the\n"
          "notebook's shell, always from a private script file.");
    m.import("json");
    m.import("os");
    m.import("pty");
    m.import("shlex");
    m.import("signal");
    m.import("subprocess");
    m.import("sys");
    m.import("tempfile");
    m.import("threading");
    m.import("time");

    m.class_("QuelvarProcess")
        .doc("A class representing a managed process.\n"
             "Provides methods to monitor, control and get status information about the process.")
        .method("__init__(self, process: ~Optional[subprocess.Popen] = None, thread: ~Optional[threading.Thread] = None, "
                "return_code_path: ~Optional[str] = None, log_file: ~Optional[str] = None, pid: ~Optional[int] = None, "
                "ipython_mode: bool = False)",
                process_init)
        .method("is_running(self) -> bool", process_is_running)
        .method("get_return_code(self) -> Optional[int]", process_get_return_code)
        .method("terminate(self, timeout: int = 5) -> bool", process_terminate)
        .method("wait(self, timeout: Optional[float] = None) -> Optional[int]", process_wait)
        .method("__str__(self) -> str", process_str)
        .method("__repr__(self) -> str", process_repr)
        .build();

    // The relay reads the master side itself only while `os.read` is still this one.
    py::object run_with_live_output_function = qv::make_function(
        {"run_with_live_output(command: ~Union[List[str], str], daemon: bool = False, "
         "env: ~Optional[Dict[str, str]] = None) -> Union[int, QuelvarProcess]",
         run_with_live_output,
         "Helper function to run command with live output using a PTY\n"
         "\n"
         "Args:\n"
         "    command: List of command arguments or command string\n"
         "    daemon: Whether to run in daemon mode\n"
         "    env: Optional environment variables dictionary\n"
         "\n"
         "Returns:\n"
         "    Union[int, QuelvarProcess]: Return code if not daemon, QuelvarProcess if daemon",
         nullptr},
        m.globals(), m.global("os").attr("read"));
    m.bind("run_with_live_output", run_with_live_output_function);

    m.def("run_script(script_path: str, args: Optional[Dict[str, Any]] = None, "
          "script_args: Optional[List[str]] = None, python_executable: str = \"python\", "
          "env_vars: Optional[Dict[str, str]] = None, daemon: bool = False, working_dir: Optional[str] = None, "
          "log_file: Optional[str] = None) -> Union[int, QuelvarProcess]",
          run_script);
}
