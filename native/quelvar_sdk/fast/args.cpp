// quelvar_sdk.fast.args: parameter sealing.
//
// A parameter text is sealed with AES-256 in CBC mode under the configured key
// and a fresh random initialisation vector, and handed on as base64 of the
// vector followed by the ciphertext. The key is a setting of the installation,
// never part of this module: `QUELVAR_SEALING_KEY` holds it as 64 hexadecimal
// digits, or `QUELVAR_SEALING_KEY_FILE` names a file that holds them. Without a
// usable setting `KEY` is None and every call fails through the reporting path;
// the key itself is never printed, logged or put into a message.
#include "qv/binding.hpp"
#include "qv/console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

namespace {

namespace py = pybind11;
using qv::Call;

constexpr std::size_t key_size = 32;         // AES-256
constexpr std::size_t initialisation_vector_size = 16;
// A key file holds 64 digits and perhaps a line break; anything much longer is
// not a key file.
constexpr std::size_t key_file_limit = 4096;

constexpr const char *missing_key_message =
    "no 32-byte sealing key is configured (QUELVAR_SEALING_KEY)";

// ---------------------------------------------------------------------------
// The key setting

int hex_digit_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

/// The 32 key bytes that `text` spells as 64 hexadecimal digits, white space
/// around them allowed; nothing when the text is anything else.
std::optional<std::string> parse_key_digits(std::string_view text) {
    const char *space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    if (text.size() != 2 * key_size) return std::nullopt;
    std::string key(key_size, '\0');
    for (std::size_t i = 0; i < key_size; ++i) {
        int high = hex_digit_value(text[2 * i]), low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<char>(high * 16 + low);
    }
    return key;
}

/// The value of an environment variable as the interpreter sees it, or
/// nothing when it is unset or empty.
std::optional<py::object> setting(py::handle environ, const char *name) {
    py::object value = qv::get_or(environ, py::str(name), py::none());
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) return std::nullopt;
    return value;
}

/// Digits of the key as ASCII bytes, or nothing for text that is not ASCII.
std::optional<std::string> ascii_of(py::handle text) {
    PyObject *encoded = PyUnicode_AsASCIIString(text.ptr());
    if (!encoded) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::bytes owned = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

/// What became of the key setting at import: `KEY` as it was bound then, and,
/// when it is None, the line a call reports, naming the setting that was used.
struct SealingState {
    /// The value bound to `KEY` at import; a call compares `KEY` with it to
    /// tell the configuration's key from one a caller put there.
    py::object key_at_import;
    /// Why the configuration gave no key, naming the setting, never its content.
    py::object problem;
};

/// The first `key_file_limit + 1` bytes of the file the path names, or the
/// system's reason (`os.strerror`) when it cannot be read.
std::variant<std::string, py::object> read_key_file(py::handle path) {
    py::object encoded = py::module_::import("os").attr("fsencode")(path);
    const char *file_name = PyBytes_AsString(encoded.ptr());
    if (!file_name) throw py::error_already_set();
    int failure = 0;
    if (std::strlen(file_name) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))) failure = EINVAL;
    std::string contents(key_file_limit + 1, '\0');
    std::size_t length = 0;
    if (failure == 0) {
        py::gil_scoped_release unlocked;
        if (std::FILE *file = std::fopen(file_name, "rb")) {
            length = std::fread(contents.data(), 1, contents.size(), file);
            if (std::ferror(file)) failure = errno != 0 ? errno : EIO;
            std::fclose(file);
        } else {
            failure = errno != 0 ? errno : EIO;
        }
    }
    if (failure != 0) return py::module_::import("os").attr("strerror")(failure);
    contents.resize(length);
    return contents;
}

constexpr const char *no_digits = " does not hold 64 hexadecimal digits";

/// `KEY` as the configuration gives it, the key bytes or None, and when None
/// the reason in the words a call reports. A variable that is set but holds
/// no key leaves the key missing rather than falling back to another source.
std::pair<py::object, py::object> configured_key() {
    py::object environ = py::module_::import("os").attr("environ");
    const py::str missing = py::str(missing_key_message);
    const std::string prefix = "no 32-byte sealing key is configured: ";
    std::optional<std::string> digits;
    py::object problem;
    if (auto value = setting(environ, "QUELVAR_SEALING_KEY")) {
        digits = ascii_of(*value);
        problem = py::str(prefix + "QUELVAR_SEALING_KEY" + no_digits);
    } else if (auto path = setting(environ, "QUELVAR_SEALING_KEY_FILE")) {
        py::object the_file = qv::join({py::str(prefix + "the file that QUELVAR_SEALING_KEY_FILE names ("), *path,
                                         py::str(")")});
        auto read = read_key_file(*path);
        if (auto *reason = std::get_if<py::object>(&read))
            return {py::none(), qv::join({the_file, py::str(" cannot be read: "), *reason})};
        digits = std::move(std::get<std::string>(read));
        if (digits->size() > key_file_limit) digits.reset();
        problem = qv::join({the_file, py::str(no_digits)});
    } else {
        return {py::none(), missing};
    }
    if (!digits) return {py::none(), problem};
    std::optional<std::string> key = parse_key_digits(*digits);
    digits->assign(digits->size(), '\0');
    if (!key) return {py::none(), problem};
    py::bytes result(*key);
    key->assign(key->size(), '\0');
    return {result, missing};
}

/// The module's `KEY`, read now; a value that is not 32 bytes fails the call
/// before any of its input is looked at, with the configuration's reason
/// while `KEY` is still what the import bound.
py::object current_key(Call &call) {
    py::object key = call.global("KEY");
    if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) != static_cast<Py_ssize_t>(key_size)) {
        const SealingState &state = call.state<SealingState>();
        if (key.is(state.key_at_import)) qv::raise(PyExc_ValueError, state.problem);
        qv::raise(PyExc_ValueError, missing_key_message);
    }
    return key;
}

/// `AES.new(KEY, AES.MODE_CBC, vector)`.
py::object cbc_cipher(const Call &call, py::handle key, py::handle vector) {
    py::object aes = call.global("AES");
    return aes.attr("new")(key, aes.attr("MODE_CBC"), vector);
}

// ---------------------------------------------------------------------------
// Sealing and unsealing

py::object encrypt_param(Call &call, py::handle plain_text) {
    return qv::try_except([&]() -> py::object {
        py::object key = current_key(call);
        py::object vector = call.global("get_random_bytes")(initialisation_vector_size);
        py::object cipher = cbc_cipher(call, key, vector);
        py::object padded = call.global("pad")(plain_text.attr("encode")("utf-8"),
                                               call.global("AES").attr("block_size"));
        py::object sealed = vector + cipher.attr("encrypt")(padded);
        return call.global("base64").attr("b64encode")(sealed).attr("decode")("utf-8");
    }, [&](const py::error_already_set &error) -> py::object {
        qv::report_error(call, "Encryption error: ", error);
        return py::none();
    });
}

py::object decrypt_param(Call &call, py::handle encrypted_text) {
    return qv::try_except([&]() -> py::object {
        py::object key = current_key(call);
        // The default decoder skips characters outside the alphabet, so a
        // sealed text broken over lines or spaced out still opens.
        py::object joined = call.global("base64").attr("b64decode")(encrypted_text.attr("encode")("utf-8"));
        py::object vector = joined[py::slice(py::none(), py::int_(initialisation_vector_size), py::none())];
        py::object ciphertext = joined[py::slice(py::int_(initialisation_vector_size), py::none(), py::none())];
        py::object cipher = cbc_cipher(call, key, vector);
        py::object padded = cipher.attr("decrypt")(ciphertext);
        py::object plain = call.global("unpad")(padded, call.global("AES").attr("block_size"));
        return plain.attr("decode")("utf-8");
    }, [&](const py::error_already_set &error) -> py::object {
        qv::report_error(call, "Decryption error: ", error);
        return py::none();
    });
}

}  // namespace

QV_MODULE(args) {
    SealingState &state = m.state<SealingState>();
    m.doc("Parameter sealing.\n"
          "\n"
          "encrypt_param seals a parameter text with AES-256 in CBC mode under the\n"
          "configured key and a fresh initialisation vector, as base64 of the vector and\n"
          "the ciphertext; decrypt_param opens it. The key is read at import from\n"
          "QUELVAR_SEALING_KEY or the file QUELVAR_SEALING_KEY_FILE names; without one,\n"
          "KEY is None and every call reports an error line and returns None.");
    m.import("base64");
    m.from("Crypto.Cipher", {"AES"});
    m.from("Crypto.Util.Padding", {"pad", "unpad"});
    m.from("Crypto.Random", {"get_random_bytes"});

    std::tie(state.key_at_import, state.problem) = configured_key();
    m.bind("KEY", state.key_at_import);

    m.def("encrypt_param(plain_text: ~str) -> Optional[str]", encrypt_param);
    m.def("decrypt_param(encrypted_text: ~str) -> Optional[str]", decrypt_param);
}
