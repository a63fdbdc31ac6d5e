// quelvar_sdk.fast.algorithms.vantic: a permutation test of whether two samples
// of embedding vectors come from one distribution, by the unbiased squared
// maximum mean discrepancy on a kernel matrix of the pooled rows.
//
// The relabellings are drawn from NumPy's process-wide legacy generator in the
// order of the Python loop: one `np.random.permutation` of the pooled rows per
// relabelling, after the seed and any subsampling draws. With the built-in cosine kernel and nothing replaced, the
// draws are replayed natively on the generator's state and all relabellings are
// evaluated at once: one product of the kernel with the matrix of label vectors,
// then the labelled sums in C++ with the GIL released.
#include "qv/binding.hpp"
#include "qv/threads.hpp"

#include "numpy_buffer_view.hpp"
#include "numpy_legacy_generator.hpp"
#include "sizes.hpp"
#include "vantic_statistic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using qv::Call;
using quelvar::numpy_buffer::Buffer;
namespace numpy_legacy_generator = quelvar::numpy_legacy_generator;
namespace sizes = quelvar::sizes;
using quelvar::numpy_buffer::ElementType;
namespace vantic = quelvar::vantic;

// ---------------------------------------------------------------------------
// What the native path must find unchanged

/// The large arrays a test on the built-in kernel works in, kept by the module
/// for its next test of the same sizes. A monitor tests every interval, and on
/// a virtual machine, where the first touch of every fresh page traps, new
/// pages for some forty megabytes per test cost more than the products.
struct Workspace {
    /// The most kept between tests; a larger test's arrays are let go.
    static constexpr std::size_t largest_kept = std::size_t{128} << 20;

    struct Slot {
        py::object array;  ///< a C-contiguous rows × columns ndarray of `type`, or null
        std::size_t rows = 0, columns = 0;
        ElementType type = ElementType::unsupported;

        std::size_t bytes() const {
            return array ? rows * columns * (type == ElementType::float32 ? sizeof(float) : sizeof(double)) : 0;
        }
    };
    Slot pooled;    ///< the pooled rows, X above Y
    Slot scratch;   ///< their squares, then the rows divided by their norms
    Slot kernel;    ///< the kernel matrix
    Slot labels;    ///< a label vector per row: the observed split, then every relabelling
    Slot products;  ///< the kernel times each label vector

    Slot *begin() { return &pooled; }
    Slot *end() { return &products + 1; }
};

/// What one copy of the module keeps (the imported module, and "__main__" when
/// the launcher runs it): its own functions as defined, NumPy's handles, and
/// the arrays its last test left.
struct VanticState {
    py::object cosine_kernel;          ///< the built-in kernel
    py::object vantic_sq_from_labels;  ///< the estimate from labels
    quelvar::numpy_buffer::NumpyHandles numpy;  ///< NumPy's objects
    /// NumPy's functions as imported: the built-in kernel's steps come down to
    /// these, and a workspace array is written only through them.
    py::object vstack, concatenate, norm, multiply, add, sqrt, true_divide, matmul, empty;
    Workspace spare;                   ///< empty while a test has it
};

// ---------------------------------------------------------------------------
// The workspace

/// The slot's array when it has these sizes and type, otherwise a new one, kept in the slot.
py::object array_in(const VanticState &state, Workspace::Slot &slot, std::size_t rows, std::size_t columns,
                    ElementType type) {
    if (slot.array && slot.rows == rows && slot.columns == columns && slot.type == type) return slot.array;
    slot = Workspace::Slot{};
    py::handle dtype = type == ElementType::float32 ? state.numpy.float32 : state.numpy.float64;
    slot.array = state.empty(py::make_tuple(rows, columns), py::arg("dtype") = dtype);
    slot.rows = rows;
    slot.columns = columns;
    slot.type = type;
    return slot.array;
}

/// Lends a test the arrays the last one left, and takes them back when the test
/// ends, however it ends. An array goes back only when nothing else holds it or
/// a view of it, so an array any other code could reach is never written again;
/// a test running meanwhile on another thread finds none and makes its own.
class WorkspaceLoan {
public:
    WorkspaceLoan(VanticState &state, bool lend) : state_(state) {
        if (lend) work_ = std::exchange(state.spare, Workspace{});
    }
    WorkspaceLoan(const WorkspaceLoan &) = delete;
    WorkspaceLoan &operator=(const WorkspaceLoan &) = delete;

    ~WorkspaceLoan() {
        std::size_t bytes = 0;
        for (Workspace::Slot &slot : work_) {
            if (slot.array && Py_REFCNT(slot.array.ptr()) != 1) slot = Workspace::Slot{};
            bytes += slot.bytes();
        }
        if (bytes == 0 || bytes > Workspace::largest_kept) return;
        bool spare_is_empty = true;
        for (const Workspace::Slot &slot : state_.spare) spare_is_empty = spare_is_empty && !slot.array;
        if (spare_is_empty) state_.spare = std::move(work_);
    }

    Workspace &work() { return work_; }

private:
    VanticState &state_;
    Workspace work_;
};

/// `np.vstack((X, Y))` written into the workspace when X and Y are plain 2-D
/// arrays of one float type and width, for which `vstack` only concatenates;
/// otherwise `vstack` itself.
py::object pooled_rows(const VanticState &state, Workspace &work, py::handle numpy, py::handle X, py::handle Y) {
    const py::object vstack = numpy.attr("vstack");
    if (vstack.ptr() == state.vstack.ptr() && state.numpy.is_exact_ndarray(X) && state.numpy.is_exact_ndarray(Y)) {
        Buffer x, y;
        if (x.acquire(X) && y.acquire(Y) && x.view().ndim == 2 && y.view().ndim == 2 &&
            x.element_type() != ElementType::unsupported && x.element_type() == y.element_type() &&
            x.view().shape[1] == y.view().shape[1]) {
            const auto rows = static_cast<std::size_t>(x.view().shape[0] + y.view().shape[0]);
            const auto columns = static_cast<std::size_t>(x.view().shape[1]);
            const ElementType type = x.element_type();
            x.release();
            y.release();
            py::object Z = array_in(state, work.pooled, rows, columns, type);
            state.concatenate(py::make_tuple(X, Y), py::arg("out") = Z);
            return Z;
        }
    }
    return vstack(py::make_tuple(X, Y));
}

// ---------------------------------------------------------------------------
// The estimate, as NumPy computes it

py::object cosine_kernel(Call &call, py::handle Z, py::handle dtype) {
    py::object numpy = call.global("np");
    py::object norms = numpy.attr("linalg").attr("norm")(Z, py::arg("axis") = 1, py::arg("keepdims") = true);
    py::object divided = qv::steal(PyNumber_TrueDivide(Z.ptr(), norms.ptr()));
    py::object normalized = divided.attr("astype")(dtype);
    return qv::steal(PyNumber_MatrixMultiply(normalized.ptr(), py::object(normalized.attr("T")).ptr()));
}


/// `cosine_kernel(Z, dtype)` written into the workspace by the ufuncs its steps
/// come down to for a real float array: `np.linalg.norm(Z, axis=1,
/// keepdims=True)` is `sqrt(add.reduce(Z * Z, axis=1, keepdims=True))`, then
/// a true division, a copy in the same type, and a matrix product. Same values,
/// same warnings, no new large array. Only for the workspace's pooled rows, with
/// NumPy's own `linalg.norm` and `dtype` their own type; otherwise the steps
/// themselves, through `kernel_function`.
py::object cosine_kernel_in(const VanticState &state, Workspace &work, py::handle numpy, py::handle kernel_function,
                            py::handle Z, py::handle dtype) {
    const Workspace::Slot &pooled = work.pooled;
    py::handle own_type = pooled.type == ElementType::float32 ? state.numpy.float32 : state.numpy.float64;
    if (!pooled.array || Z.ptr() != pooled.array.ptr() || dtype.ptr() != own_type.ptr() ||
        py::object(numpy.attr("linalg")).attr("norm").ptr() != state.norm.ptr())
        return py::reinterpret_borrow<py::object>(kernel_function)(Z, py::arg("dtype") = dtype);
    py::object scratch = array_in(state, work.scratch, pooled.rows, pooled.columns, pooled.type);
    state.multiply(Z, Z, py::arg("out") = scratch);
    py::object norms = state.add.attr("reduce")(scratch, py::arg("axis") = 1, py::arg("keepdims") = true);
    state.sqrt(norms, py::arg("out") = norms);
    // The squares are summed, so the quotients take their place.
    state.true_divide(Z, norms, py::arg("out") = scratch);
    py::object kernel = array_in(state, work.kernel, pooled.rows, pooled.rows, pooled.type);
    state.matmul(scratch, scratch.attr("T"), py::arg("out") = kernel);
    return kernel;
}

bool greater(py::handle left, py::handle right) { return qv::compare(left, right, Py_GT); }

py::object vantic_sq_from_labels(Call &call, py::handle K, py::handle lab_x, py::handle n_x, py::handle lab_y,
                                 py::handle n_y) {
    py::object numpy = call.global(QV_NAME("np"));
    py::object one = py::int_(1), zero = py::int_(0);

    py::object K_labx = qv::steal(PyNumber_MatrixMultiply(K.ptr(), lab_x.ptr()));
    py::object sum_x = qv::call_method(lab_x, QV_NAME("dot"), K_labx);
    py::object diag_x = qv::call_method(
        numpy, QV_NAME("sum"), qv::steal(PyNumber_Multiply(qv::call_method(K, QV_NAME("diagonal")).ptr(), lab_x.ptr())));
    py::object K_laby = qv::steal(PyNumber_MatrixMultiply(K.ptr(), lab_y.ptr()));
    py::object sum_y = qv::call_method(lab_y, QV_NAME("dot"), K_laby);
    py::object diag_y = qv::call_method(
        numpy, QV_NAME("sum"), qv::steal(PyNumber_Multiply(qv::call_method(K, QV_NAME("diagonal")).ptr(), lab_y.ptr())));
    py::object sum_xy = qv::call_method(lab_x, QV_NAME("dot"), K_laby);

    py::object sum_x_ij = sum_x - diag_x;
    py::object sum_y_ij = sum_y - diag_y;
    py::object denom_x = py::reinterpret_borrow<py::object>(n_x) * (py::reinterpret_borrow<py::object>(n_x) - one);
    py::object denom_y = py::reinterpret_borrow<py::object>(n_y) * (py::reinterpret_borrow<py::object>(n_y) - one);

    py::object value = py::float_(0.0);
    if (greater(denom_x, zero)) value = value + sum_x_ij / denom_x;
    if (greater(denom_y, zero)) value = value + sum_y_ij / denom_y;
    if (greater(n_x, zero) && greater(n_y, zero)) {
        py::object twice = py::int_(2) * sum_xy;
        value = value - twice / (py::reinterpret_borrow<py::object>(n_x) * py::reinterpret_borrow<py::object>(n_y));
    }
    if (greater(zero, value)) value = py::float_(0.0);
    return value;
}

// ---------------------------------------------------------------------------
// The permutation test

[[noreturn]] void raise_not_finite() {
    qv::raise(PyExc_ValueError,
              "The discrepancy statistic is not finite: the kernel matrix holds values that are not finite "
              "(a row of zeros, for one, has no cosine similarity), so no p-value can be given.");
}

/// Everything a permutation test has decided before its relabellings.
struct Setup {
    py::object K;                 ///< the kernel matrix
    py::object n_x, n_y;          ///< row counts after subsampling
    std::int64_t rows_x = 0, rows_y = 0;  ///< the same, as C++ numbers
    py::object dtype;             ///< element type of the label vectors
    py::object n_permutations;    ///< as given
};

/// The relabellings made one at a time in Python terms, one `np.random.permutation`
/// and one `vantic_sq_from_labels` call each: the road for anything the native
/// path does not take.
py::tuple relabel_in_python(Call &call, const Setup &setup) {
    py::object numpy = call.global("np");
    py::object estimate = call.global("vantic_sq_from_labels");
    py::object N = setup.n_x + setup.n_y;
    py::object master_lab = numpy.attr("zeros")(N, py::arg("dtype") = setup.dtype);
    master_lab[py::slice(py::none(), setup.n_x, py::none())] = py::float_(1.0);
    py::object master_lab_y = py::float_(1.0) - master_lab;
    py::object observed = numpy.attr("sqrt")(estimate(setup.K, master_lab, setup.n_x, master_lab_y, setup.n_y));
    if (!py::bool_(numpy.attr("isfinite")(observed))) raise_not_finite();

    py::object count = py::int_(0);
    py::object first_n_x = py::slice(py::none(), setup.n_x, py::none());
    for (py::handle unused : call.global("range")(setup.n_permutations)) {
        (void)unused;
        // NumPy's functions run no Python code, so nothing else runs the signal handlers.
        qv::check(PyErr_CheckSignals());
        py::object perm = qv::call_method(qv::get_attr(numpy, QV_NAME("random")), QV_NAME("permutation"), N);
        py::object lab_x = qv::call_method_kw(numpy, QV_NAME("zeros"), QV_KEYWORDS("dtype"), N, setup.dtype);
        qv::set_item(lab_x, qv::get_item(perm, first_n_x), py::float_(1.0));
        py::object lab_y = py::float_(1.0) - lab_x;
        py::object statistic =
            qv::call_method(numpy, QV_NAME("sqrt"), qv::call(estimate, setup.K, lab_x, setup.n_x, lab_y, setup.n_y));
        if (qv::compare(statistic, observed, Py_GE)) count = count + py::int_(1);
    }
    py::object p_value = (count + py::int_(1)) / (setup.n_permutations + py::int_(1));
    return py::make_tuple(observed, p_value);
}

/// The global generator behind `np.random.permutation`, when that is still the
/// legacy MT19937 one NumPy was imported with.
py::object legacy_global_generator(Call &call) {
    const quelvar::numpy_buffer::NumpyHandles &numpy = call.state<VanticState>().numpy;
    py::object permutation = call.global(QV_NAME("np")).attr(QV_NAME("random")).attr(QV_NAME("permutation"));
    if (permutation.ptr() != numpy.permutation.ptr() || !PyMethod_Check(permutation.ptr())) return py::none();
    py::object generator = py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(permutation.ptr()));
    py::object bit_generator = generator.attr(QV_NAME("_bit_generator"));
    if (Py_TYPE(bit_generator.ptr()) != reinterpret_cast<PyTypeObject *>(numpy.mt19937.ptr())) return py::none();
    return generator;
}

/// X-side labels of every relabelling, one bit per pooled row.
struct LabelBits {
    std::size_t words_per_labelling = 0;  ///< 64-bit words per relabelling
    std::vector<std::uint64_t> words;     ///< relabelling after relabelling
    /// Instead of `words`, when the draws had one: the (count + 1) × n label
    /// matrix itself, the observed split in row 0 and relabelling k in row k + 1;
    /// null otherwise.
    py::object matrix;
};

/// A label matrix the drawing thread writes row by row, zeros and ones: the
/// whole (count + 1) × n matrix in one array, there when it is at most as large
/// as the blocks the product is taken in.
struct LabelMatrix {
    py::object array;            ///< the ndarray, null when there is none
    char *data = nullptr;        ///< its first element
    ElementType type = ElementType::unsupported;

    template <typename Element>
    void set_row(std::size_t row, std::size_t n, const std::uint32_t *ones, std::size_t count) const {
        Element *at = reinterpret_cast<Element *>(data) + row * n;
        std::fill(at, at + n, Element(0));
        for (std::size_t k = 0; k < count; ++k) at[ones[k]] = Element(1);
    }
    /// Writes `row`: ones at the given pooled rows (the X side), zeros elsewhere.
    void set(std::size_t row, std::size_t n, const std::uint32_t *ones, std::size_t count) const {
        if (type == ElementType::float32) set_row<float>(row, n, ones, count);
        else set_row<double>(row, n, ones, count);
    }
};

/// A legacy generator state as `get_state()` gives it, for comparison.
struct GeneratorState {
    py::tuple state;                         ///< the tuple itself, to write back around a new key
    std::vector<std::uint32_t> key;          ///< its 624 words
    int position = 0;                        ///< the next word's index
    int has_gauss = 0;                       ///< whether a Gaussian is cached
    double gauss = 0.0;                      ///< the cached Gaussian

    static GeneratorState of(py::handle generator) {
        GeneratorState read;
        read.state = generator.attr("get_state")();
        Buffer words;
        if (!words.acquire(read.state[1]) || words.view().len != numpy_legacy_generator::MT19937::state_words * 4)
            qv::raise(PyExc_RuntimeError, "unexpected legacy generator state");
        const auto *first = static_cast<const std::uint32_t *>(words.view().buf);
        read.key.assign(first, first + numpy_legacy_generator::MT19937::state_words);
        read.position = py::int_(read.state[2]).cast<int>();
        read.has_gauss = py::int_(read.state[3]).cast<int>();
        read.gauss = py::float_(read.state[4]).cast<double>();
        return read;
    }
    bool operator==(const GeneratorState &other) const {
        return key == other.key && position == other.position && has_gauss == other.has_gauss &&
               (gauss == other.gauss || (std::isnan(gauss) && std::isnan(other.gauss)));
    }
};

/// Calls `lock.release()`, keeping any error already on its way out.
void release_lock(py::handle lock) {
    py::error_scope keep;
    PyObject *released = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (released) Py_DECREF(released);
    else PyErr_Clear();
}

/// Replays `count` calls of `np.random.permutation(n)` on the global
/// generator's state, on a thread of their own, so that the draws overlap the
/// work that precedes them (the kernel's Gram product above all). No lock is
/// held meanwhile, since that work may run caller code (a warning handler);
/// `commit` takes the generator's lock, and writes the advanced state back only
/// if the generator is still where the draws began. If something drew from it
/// in between, the draws are made again from where it is now, under the lock.
/// A test that takes the Python loop after all, or raises before its
/// relabellings, never commits and leaves the generator as it was. When the
/// system refuses the thread, `commit` draws on the calling thread; either way
/// Ctrl-C stops the draws within a fifth of a second.
class RelabellingDraws {
public:
    RelabellingDraws(py::handle numpy, py::handle generator, std::size_t n, std::size_t n_x, std::size_t count,
                     LabelMatrix matrix)
        : numpy_(py::reinterpret_borrow<py::object>(numpy)), generator_(py::reinterpret_borrow<py::object>(generator)),
          n_(n), n_x_(n_x), count_(count), matrix_(std::move(matrix)) {
        bits_.words_per_labelling = (n + 63) / 64;
        if (!matrix_.data) bits_.words.assign(bits_.words_per_labelling * count, 0);
        lock_ = generator_.attr("_bit_generator").attr("lock");
        lock_.attr("acquire")();
        try {
            start_ = GeneratorState::of(generator_);
        } catch (...) {
            release_lock(lock_);
            throw;
        }
        release_lock(lock_);
        replica_.load(start_.key.data(), start_.position);
        thread_ = qv::start_thread([this] {
            draw([this] { return stopping_.load(); });
            std::lock_guard<std::mutex> lock(done_mutex_);
            drawn_ = true;
            done_.notify_one();
        });
        // Refused: drawn at the commit, as draws that something overtook are.
        if (!thread_.joinable()) failed_ = true;
    }
    RelabellingDraws(const RelabellingDraws &) = delete;
    RelabellingDraws &operator=(const RelabellingDraws &) = delete;

    ~RelabellingDraws() {
        stopping_ = true;
        join();
    }

    /// The draws, with the generator advanced past them.
    LabelBits commit() {
        wait_for_draws();
        lock_.attr("acquire")();
        try {
            GeneratorState now = GeneratorState::of(generator_);
            if (failed_ || !(now == start_)) {
                // Drawn from meanwhile: the relabellings follow those draws, as they would have in order.
                failed_ = false;
                start_ = std::move(now);
                replica_.load(start_.key.data(), start_.position);
                std::fill(bits_.words.begin(), bits_.words.end(), 0);
                bool interrupted = false;
                {
                    qv::SignalWatch watch;
                    draw([&] { return interrupted = watch.interrupted(); });
                }
                if (interrupted) throw py::error_already_set();
            }
            if (failed_) {
                PyErr_SetString(PyExc_MemoryError, "no memory for the relabellings' draws");
                throw py::error_already_set();
            }
            py::object key = numpy_.attr("empty")(
                numpy_legacy_generator::MT19937::state_words, py::arg("dtype") = "uint32");
            {
                Buffer written;
                if (!written.acquire(key, true)) throw py::error_already_set();
                std::memcpy(written.view().buf, replica_.key, sizeof(replica_.key));
            }
            generator_.attr("set_state")(
                py::make_tuple(start_.state[0], key, replica_.position, start_.state[3], start_.state[4]));
        } catch (...) {
            release_lock(lock_);
            throw;
        }
        release_lock(lock_);
        if (matrix_.data) bits_.matrix = matrix_.array;
        return std::move(bits_);
    }

private:
    /// Draws every relabelling, or until `stop()` says to stop; catches what it throws.
    template <typename Stop>
    void draw(Stop stop) {
        try {
            std::vector<std::uint32_t> order;
            if (matrix_.data) {
                order.resize(n_x_);
                std::iota(order.begin(), order.end(), 0U);
                matrix_.set(0, n_, order.data(), n_x_);  // the observed split
            }
            for (std::size_t labelling = 0; labelling < count_ && !stop(); ++labelling) {
                numpy_legacy_generator::permutation_head(replica_, n_, n_x_, order);
                if (matrix_.data) {
                    // Written here, beside the draws, so the labels are ready when the product needs them.
                    matrix_.set(labelling + 1, n_, order.data(), n_x_);
                    continue;
                }
                std::uint64_t *words = bits_.words.data() + labelling * bits_.words_per_labelling;
                for (std::size_t k = 0; k < n_x_; ++k) words[order[k] / 64] |= std::uint64_t{1} << (order[k] % 64);
            }
        } catch (...) {
            failed_ = true;
        }
    }

    /// Waits for the drawing thread without the GIL, which it never takes, so
    /// others run meanwhile; a signal handler that raises stops the draws and
    /// ends the wait with its error.
    void wait_for_draws() {
        if (!thread_.joinable()) return;
        bool interrupted = false;
        {
            qv::SignalWatch watch;
            std::unique_lock<std::mutex> lock(done_mutex_);
            interrupted = !watch.wait(done_, lock, [&] { return drawn_; });
        }
        if (interrupted) stopping_ = true;
        join();
        if (interrupted) throw py::error_already_set();
    }

    void join() {
        if (!thread_.joinable()) return;
        py::gil_scoped_release unlocked;
        thread_.join();
    }

    py::object numpy_;      ///< NumPy itself
    py::object generator_;  ///< NumPy's global `RandomState`
    py::object lock_;       ///< its bit generator's lock
    GeneratorState start_;  ///< where the draws began
    numpy_legacy_generator::MT19937 replica_;  ///< advanced by the drawing thread
    std::size_t n_, n_x_, count_;
    LabelMatrix matrix_;    ///< written by the drawing thread until it is joined, when there is one
    LabelBits bits_;        ///< written by the drawing thread until it is joined
    std::atomic<bool> stopping_{false};
    bool failed_ = false;
    std::mutex done_mutex_;
    std::condition_variable done_;
    bool drawn_ = false;    ///< the drawing thread is done, under `done_mutex_`
    std::thread thread_;
};

/// Label vectors of `n` rows held at a time: about 8M elements (32 MB of float32).
std::size_t labellings_in_memory(std::size_t n) { return (std::size_t{8} << 20) / std::max<std::size_t>(n, 1); }

/// Labellings whose label vectors go into one product: at most those held at a
/// time and about 2·10⁹ multiply-adds, tens of milliseconds, since the signals
/// are looked at between products; never fewer than 16. The blocks are made
/// alike in size, as a last block of a few rows would waste a product.
std::size_t labellings_per_block(std::size_t n, std::size_t total) {
    const std::size_t rows = std::max<std::size_t>(n, 1);
    const std::size_t by_work = std::size_t{2'000'000'000} / rows / rows;
    const std::size_t most = std::max<std::size_t>(16, std::min(labellings_in_memory(n), by_work));
    const std::size_t blocks = (total + most - 1) / most;
    return std::max<std::size_t>(16, (total + blocks - 1) / std::max<std::size_t>(blocks, 1));
}

/// The workspace's label matrix for all `count` relabellings and the observed
/// split when they can all be held at once, for the drawing thread to fill;
/// otherwise none. Its products are still taken a block of rows at a time.
LabelMatrix label_matrix_for(const VanticState &state, Workspace &work, ElementType type, std::size_t n,
                             std::size_t count) {
    LabelMatrix matrix;
    const std::size_t total = count + 1;
    if (n == 0 || labellings_in_memory(n) < total) return matrix;
    matrix.array = array_in(state, work.labels, total, n, type);
    Buffer buffer;
    if (!buffer.acquire(matrix.array, true) || buffer.element_type() != type) throw py::error_already_set();
    matrix.data = static_cast<char *>(buffer.view().buf);  // the array keeps it
    matrix.type = type;
    return matrix;
}

/// The statistics of the observed split (first) and of every relabelling, with
/// the kernel as a row-major N × N matrix of `Element`.
template <typename Element>
std::vector<double> squared_discrepancies(Call &call, Workspace &work, py::handle K, const vantic::KernelSums &sums,
                                          std::size_t n, std::int64_t n_x, std::int64_t n_y,
                                          const LabelBits &relabellings, std::size_t count, py::handle dtype,
                                          std::vector<char> &plain_zero) {
    py::object numpy = call.global("np");
    const std::size_t total = count + 1;
    std::vector<double> squared(total, 0.0);
    plain_zero.assign(total, 0);
    // Label vectors in blocks of rows of a matrix, at most about 32 MB of them at a time.
    const std::size_t block = labellings_per_block(n, total);
    py::object kernel_transposed = K.attr("T");
    for (std::size_t first = 0; first < total; first += block) {
        // NumPy's products run no Python code, so nothing else runs the signal handlers.
        qv::check(PyErr_CheckSignals());
        const std::size_t rows = std::min(block, total - first);
        // Drawn straight into one matrix when all labellings can be held at
        // once: this block is a view of its rows, and its products a view of
        // the workspace's block of products.
        const bool drawn_as_matrix = static_cast<bool>(relabellings.matrix);
        const py::slice own_rows(py::int_(first), py::int_(first + rows), py::none());
        py::object labels = drawn_as_matrix ? py::object(relabellings.matrix[own_rows])
                                            : numpy.attr("zeros")(py::make_tuple(rows, n), py::arg("dtype") = dtype);
        constexpr ElementType type = sizeof(Element) == sizeof(float) ? ElementType::float32 : ElementType::float64;
        py::object products =
            drawn_as_matrix
                ? py::object(array_in(call.state<VanticState>(), work.products, std::min(block, total), n,
                                      type)[py::slice(py::int_(0), py::int_(rows), py::none())])
                : numpy.attr("empty")(py::make_tuple(rows, n), py::arg("dtype") = dtype);
        Buffer label_buffer, product_buffer;
        if (!label_buffer.acquire(labels, true) || !product_buffer.acquire(products, true))
            throw py::error_already_set();
        if (static_cast<std::size_t>(label_buffer.view().len) != rows * n * sizeof(Element))
            qv::raise(PyExc_RuntimeError, "label matrix of an unexpected size");
        auto *label_data = static_cast<Element *>(label_buffer.view().buf);
        auto *product_data = static_cast<Element *>(product_buffer.view().buf);
        if (!drawn_as_matrix) {
            py::gil_scoped_release unlocked;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t labelling = first + r;
                Element *row = label_data + r * n;
                if (labelling == 0) {
                    std::fill(row, row + n_x, Element(1));
                } else {
                    const std::uint64_t *words = relabellings.words.data() + (labelling - 1) * relabellings.words_per_labelling;
                    for (std::size_t w = 0; w < relabellings.words_per_labelling; ++w)
                        for (std::uint64_t bits = words[w]; bits; bits &= bits - 1)
                            row[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))] = Element(1);
                }
            }
        }
        // (labels @ K.T)[r] = K·labels[r]; NumPy hands it to BLAS and drops the GIL meanwhile.
        numpy.attr("matmul")(labels, kernel_transposed, py::arg("out") = products);
        {
            py::gil_scoped_release unlocked;
            // Serial on purpose, as the other loops here: threads of our own would
            // contend with BLAS's threads, which keep spinning after each product.
            for (std::size_t r = 0; r < rows; ++r) {
                bool zero = false;
                squared[first + r] = vantic::squared_discrepancy(label_data + r * n, product_data + r * n, sums, n,
                                                                 n_x, n_y, zero);
                plain_zero[first + r] = zero;
            }
        }
    }
    return squared;
}

/// The relabelling count as a C++ number when the native path can take it:
/// nothing when it is no integer or reads negative now (an `__index__` that
/// changed its answer goes through the Python loop, whose `range` decides), OverflowError when it is too
/// large to count.
std::optional<std::size_t> relabelling_count(const Setup &setup) {
    PyObject *index = PyNumber_Index(setup.n_permutations.ptr());
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    const long long permutations = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow > 0) {
        PyErr_Format(PyExc_OverflowError, "n_permutations is too large to count relabellings: %R",
                     setup.n_permutations.ptr());
        throw py::error_already_set();
    }
    if (overflow < 0 || permutations < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::size_t>(permutations);
}

/// Everything kept per relabelling of `n` rows, checked before anything is
/// allocated or drawn: the X-side bits of each, and its estimate with its zero flag.
void check_relabelling_sizes(const Setup &setup, std::size_t n, std::size_t count) {
    std::size_t label_words, label_bytes, estimates, estimate_bytes, bytes;
    if (!sizes::multiply((n + 63) / 64, count, label_words) || !sizes::multiply(label_words, 8, label_bytes) ||
        !sizes::add(count, 1, estimates) || !sizes::multiply(estimates, sizeof(double) + 1, estimate_bytes) ||
        !sizes::add(label_bytes, estimate_bytes, bytes)) {
        PyErr_Format(PyExc_OverflowError, "n_permutations is too large: %R relabellings of %zu rows",
                     setup.n_permutations.ptr(), n);
        throw py::error_already_set();
    }
    if (!sizes::fits_in_memory(bytes, 1)) {
        PyErr_Format(PyExc_MemoryError, "%R relabellings of %zu rows need %zu bytes, more than this machine has",
                     setup.n_permutations.ptr(), n, bytes);
        throw py::error_already_set();
    }
}

/// The relabelling draws started before the built-in kernel is computed, when
/// the native path will most likely take them (a plain array and one of
/// NumPy's two float types), or nullptr.
std::unique_ptr<RelabellingDraws> draw_ahead(Call &call, Workspace &work, const Setup &setup, py::handle Z) {
    const quelvar::numpy_buffer::NumpyHandles &numpy = call.state<VanticState>().numpy;
    if (!numpy.is_exact_ndarray(Z)) return nullptr;
    if (setup.dtype.ptr() != numpy.float32.ptr() && setup.dtype.ptr() != numpy.float64.ptr()) return nullptr;
    std::optional<std::size_t> count = relabelling_count(setup);
    if (!count) return nullptr;
    const auto n = static_cast<std::size_t>(setup.rows_x + setup.rows_y);
    if (n >= 0xffffffffULL) return nullptr;
    py::object generator = legacy_global_generator(call);
    if (generator.is_none()) return nullptr;
    check_relabelling_sizes(setup, n, *count);
    const ElementType type = setup.dtype.ptr() == numpy.float32.ptr() ? ElementType::float32 : ElementType::float64;
    return std::make_unique<RelabellingDraws>(numpy.module, generator, n, static_cast<std::size_t>(setup.rows_x), *count,
                                              label_matrix_for(call.state<VanticState>(), work, type, n, *count));
}

/// The native relabelling, or None when it does not apply. `draws` are the
/// draws already under way, if any; when the native path does not apply they
/// are abandoned by the caller and the generator is left as it was.
py::object relabel_natively(Call &call, Workspace &work, const Setup &setup,
                            std::unique_ptr<RelabellingDraws> &draws) {
    std::optional<std::size_t> permutations = relabelling_count(setup);
    if (!permutations) return py::none();
    const std::size_t count = *permutations;
    py::object numpy = call.global("np");
    const ElementType label_type = qv::try_except(
        [&] {
            py::object resolved = numpy.attr("dtype")(setup.dtype);
            if (qv::equal(resolved, numpy.attr("dtype")("float32"))) return ElementType::float32;
            if (qv::equal(resolved, numpy.attr("dtype")("float64"))) return ElementType::float64;
            return ElementType::unsupported;
        },
        [](const py::error_already_set &) { return ElementType::unsupported; });
    if (label_type == ElementType::unsupported) return py::none();
    if (!call.state<VanticState>().numpy.is_exact_ndarray(setup.K)) return py::none();
    Buffer kernel;
    if (!kernel.acquire(setup.K) || kernel.element_type() != label_type) return py::none();
    const Py_buffer &view = kernel.view();
    const auto n = static_cast<std::size_t>(setup.rows_x + setup.rows_y);
    const auto item = static_cast<Py_ssize_t>(view.itemsize);
    if (view.ndim != 2 || static_cast<std::size_t>(view.shape[0]) != n || static_cast<std::size_t>(view.shape[1]) != n ||
        (n > 0 && (view.strides[1] != item || view.strides[0] != item * static_cast<Py_ssize_t>(n))) ||
        n >= 0xffffffffULL)
        return py::none();
    py::object generator;
    if (!draws) {
        generator = legacy_global_generator(call);
        if (generator.is_none()) return py::none();
        check_relabelling_sizes(setup, n, count);
    }

    vantic::KernelSums sums;
    {
        py::gil_scoped_release unlocked;
        sums = label_type == ElementType::float32 ? vantic::kernel_sums(static_cast<const float *>(view.buf), n)
                                                  : vantic::kernel_sums(static_cast<const double *>(view.buf), n);
    }
    // Any value of the kernel that is not finite reaches the observed statistic
    // (NumPy's products multiply it by a zero label at worst, which gives NaN);
    // refuse before drawing, as the Python loop does (it computes the observed
    // statistic before its first permutation): draws under way
    // are abandoned with the generator left as it was.
    if (!std::isfinite(sums.all_row_sums)) raise_not_finite();

    if (!draws) {
        const VanticState &state = call.state<VanticState>();
        draws = std::make_unique<RelabellingDraws>(state.numpy.module, generator, n, static_cast<std::size_t>(setup.rows_x),
                                                   count, label_matrix_for(state, work, label_type, n, count));
    }
    LabelBits relabellings = draws->commit();
    draws.reset();
    std::vector<char> plain_zero;
    std::vector<double> squared =
        label_type == ElementType::float32
            ? squared_discrepancies<float>(call, work, setup.K, sums, n, setup.rows_x, setup.rows_y, relabellings, count,
                                           setup.dtype, plain_zero)
            : squared_discrepancies<double>(call, work, setup.K, sums, n, setup.rows_x, setup.rows_y, relabellings, count,
                                            setup.dtype, plain_zero);
    if (!std::isfinite(squared[0])) raise_not_finite();

    // Statistics compare in the label type, as NumPy's would.
    auto statistic = [&](std::size_t i) {
        const double root = std::sqrt(squared[i]);
        return label_type == ElementType::float32 ? static_cast<double>(static_cast<float>(root)) : root;
    };
    const double observed = statistic(0);
    std::size_t count_at_least = 0;
    for (std::size_t i = 1; i <= count; ++i)
        if (statistic(i) >= observed) ++count_at_least;
    // A clamped or empty estimate is the interpreter's 0.0, whose square root NumPy gives as float64.
    py::object observed_scalar = plain_zero[0] ? numpy.attr("float64")(0.0)
                                               : numpy.attr(label_type == ElementType::float32 ? "float32" : "float64")(observed);
    // The count's own arithmetic, as in the loop: a NumPy integer count gives a NumPy float.
    py::object p_value = py::int_(count_at_least + 1) / (setup.n_permutations + py::int_(1));
    return py::make_tuple(observed_scalar, p_value);
}

/// Whether the built-in kernel and its estimate are asked for with nothing
/// replaced, judged without running any code of the caller's.
bool builtin_cosine_unchanged(Call &call, py::handle kernel) {
    const VanticState &original = call.state<VanticState>();
    return PyUnicode_CheckExact(kernel.ptr()) && PyUnicode_CompareWithASCIIString(kernel.ptr(), "cosine") == 0 &&
           call.global("cosine_kernel").ptr() == original.cosine_kernel.ptr() &&
           call.global("vantic_sq_from_labels").ptr() == original.vantic_sq_from_labels.ptr() &&
           call.global("np").ptr() == original.numpy.module.ptr();
}

py::object permutation_test_vantic(Call &call, py::handle X_given, py::handle Y_given, py::handle kernel,
                                   py::handle n_permutations, py::handle random_state, py::handle subsample,
                                   py::handle dtype) {
    // First, so that it takes the arrays back after every other local has let go of them.
    WorkspaceLoan loan(call.state<VanticState>(), builtin_cosine_unchanged(call, kernel));
    Workspace &work = loan.work();
    py::object numpy = call.global("np");
    py::object X = py::reinterpret_borrow<py::object>(X_given);
    py::object Y = py::reinterpret_borrow<py::object>(Y_given);
    Setup setup;
    setup.dtype = py::reinterpret_borrow<py::object>(dtype);
    setup.n_permutations = py::reinterpret_borrow<py::object>(n_permutations);

    // Refused before the seed or any draw, so the global generator is left as it was.
    {
        PyObject *index = PyNumber_Index(setup.n_permutations.ptr());
        if (index) {
            if (qv::compare(qv::steal(index), py::int_(0), Py_LT))
                qv::raise(PyExc_ValueError, qv::join({py::str("n_permutations must be zero or more, got "),
                                                      qv::text(setup.n_permutations)}));
        } else {
            PyErr_Clear();  // not an integer: `range` reports it where the loop starts
        }
    }

    if (!random_state.is_none()) numpy.attr("random").attr("seed")(random_state);
    if (!subsample.is_none()) {
        py::object choice = numpy.attr("random").attr("choice");
        if (greater(py::int_(qv::length(X)), subsample))
            X = X[choice(qv::length(X), subsample, py::arg("replace") = false)];
        if (greater(py::int_(qv::length(Y)), subsample))
            Y = Y[choice(qv::length(Y), subsample, py::arg("replace") = false)];
    }
    setup.n_x = py::int_(qv::length(X));
    setup.n_y = py::int_(qv::length(Y));
    setup.rows_x = setup.n_x.cast<std::int64_t>();
    setup.rows_y = setup.n_y.cast<std::int64_t>();
    py::object Z = pooled_rows(call.state<VanticState>(), work, numpy, X, Y);

    const VanticState &original = call.state<VanticState>();
    bool fast = false;
    // Declared before the kernel: if anything below raises or the native path
    // does not apply, the draws under way are dropped with the generator untouched.
    std::unique_ptr<RelabellingDraws> draws;
    if (PyCallable_Check(kernel.ptr())) {
        setup.K = py::reinterpret_borrow<py::object>(kernel)(Z);
    } else if (qv::equal(kernel, py::str("cosine"))) {
        py::object kernel_function = call.global("cosine_kernel");
        fast = builtin_cosine_unchanged(call, kernel);
        if (fast) draws = draw_ahead(call, work, setup, Z);
        setup.K = fast ? cosine_kernel_in(original, work, numpy, kernel_function, Z, setup.dtype)
                       : kernel_function(Z, py::arg("dtype") = setup.dtype);
    } else {
        qv::raise(PyExc_ValueError, "Unknown kernel specified.");
    }
    if (fast) {
        py::object result = relabel_natively(call, work, setup, draws);
        if (!result.is_none()) return result;
    }
    draws.reset();
    return relabel_in_python(call, setup);
}

py::object vantic_test_with_effect_size(Call &call, py::handle X, py::handle Y, py::handle kwargs) {
    py::object test = call.global("permutation_test_vantic");
    // The keywords go on as a dict the call copies, never iterated here while
    // their keys' hashing could run code.
    py::tuple arguments = py::make_tuple(X, Y);
    py::object result = qv::steal(PyObject_Call(test.ptr(), arguments.ptr(), kwargs.ptr()));
    // `statistic, p_value = result`
    std::vector<py::object> values = qv::unpack(result, 2);
    py::object statistic = values[0], p_value = values[1];
    return py::make_tuple(statistic, p_value);
}

}  // namespace

QV_MODULE(vantic) {
    m.doc("A permutation test of two samples of embedding vectors.\n"
          "\n"
          "Tests whether two samples come from one distribution, by the unbiased squared\n"
          "maximum mean discrepancy on a kernel matrix of the pooled rows. The\n"
          "relabellings are drawn from NumPy's process-wide legacy generator in the order\n"
          "of a plain Python loop, so a seeded test gives that loop's p-value.");
    VanticState &state = m.state<VanticState>();
    m.import("numpy", "np");
    state.numpy = quelvar::numpy_buffer::NumpyHandles::import();
    const py::object &numpy = state.numpy.module;
    state.vstack = numpy.attr("vstack");
    state.concatenate = numpy.attr("concatenate");
    state.norm = numpy.attr("linalg").attr("norm");
    state.multiply = numpy.attr("multiply");
    state.add = numpy.attr("add");
    state.sqrt = numpy.attr("sqrt");
    state.true_divide = numpy.attr("true_divide");
    state.matmul = numpy.attr("matmul");
    state.empty = numpy.attr("empty");
    py::object kernel = m.def("cosine_kernel(Z, dtype=np.float32)", cosine_kernel,
                              "Cosine similarities of the rows of Z, in `dtype`.");
    py::object estimate = m.def("vantic_sq_from_labels(K, lab_x, n_x, lab_y, n_y)", vantic_sq_from_labels,
                                "The unbiased squared discrepancy of the split given by complementary 0/1 label "
                                "vectors, clamped at zero.");
    m.def("permutation_test_vantic(X, Y, kernel='cosine', n_permutations=1000, random_state=None, subsample=None, "
          "dtype=np.float32)",
          permutation_test_vantic,
          "Permutation test of the discrepancy between samples X and Y: returns (statistic, p-value).\n\n"
          "With the built-in cosine kernel and nothing replaced, the relabellings are evaluated together in "
          "native code from the same draws of NumPy's global generator. The statistic then equals NumPy's to "
          "float32 rounding (summation order differs), and the p-value is the same except where a relabelling's "
          "statistic ties the observed one within that rounding. Raises ValueError for a negative "
          "n_permutations (before any draw) and when the observed statistic is not finite.");
    m.def("vantic_test_with_effect_size(X, Y, **kwargs)", vantic_test_with_effect_size,
          "The permutation test's (statistic, p-value); the statistic is the effect size.");
    state.cosine_kernel = kernel;
    state.vantic_sq_from_labels = estimate;
}
