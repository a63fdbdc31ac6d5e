"""Parameter sealing: AES-256-CBC with a random vector, as base64 text, under the configured key."""
import base64
import binascii
import os
import shutil
import subprocess
import sys

import pytest
from console_support import STRICT_OUTPUTS, WRITTEN_TEXT, assert_lines_held, run_under
from Crypto.Cipher import AES
from Crypto.Random import get_random_bytes
from Crypto.Util.Padding import pad, unpad

from quelvar_sdk.fast import args as sealing
from quelvar_sdk.fast.args import decrypt_param, encrypt_param

# Test keys only: generated for these tests, never used anywhere else.
TEST_KEY = bytes.fromhex("6d1f0c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817060504")
OTHER_KEY = bytes.fromhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")
VECTOR = bytes.fromhex("000102030405060708090a0b0c0d0e0f")

MISSING_KEY = "no 32-byte sealing key is configured (QUELVAR_SEALING_KEY)"


@pytest.fixture
def key(monkeypatch):
    monkeypatch.setattr(sealing, "KEY", TEST_KEY)
    return TEST_KEY


def seal_directly(plain, key=TEST_KEY, vector=VECTOR):
    """The sealed form built with PyCryptodome itself."""
    return base64.b64encode(vector + AES.new(key, AES.MODE_CBC, vector).encrypt(pad(plain, 16))).decode()


def error_text(action):
    try:
        action()
    except Exception as error:
        return str(error)
    raise AssertionError("the step did not fail")


# ---------------------------------------------------------------------------
# The key setting, read when the module is imported

def imported_key(tmp_path, environment):
    """KEY as a fresh interpreter imports it with `environment` added (the
    sealing variables of this process removed first), and what it printed."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("QUELVAR_SEALING_KEY")}
    env.update(environment)
    probe = "from quelvar_sdk.fast import args\nprint('KEY', None if args.KEY is None else args.KEY.hex())"
    result = subprocess.run([sys.executable, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


@pytest.mark.parametrize(
    "value, expected",
    [
        (TEST_KEY.hex(), TEST_KEY),
        ("  " + TEST_KEY.hex().upper() + "\n", TEST_KEY),
        (TEST_KEY.hex()[:-1], None),
        (TEST_KEY.hex() + "0", None),
        (TEST_KEY.hex()[:-1] + "g", None),
        (TEST_KEY.hex()[:32] + " " + TEST_KEY.hex()[32:], None),
        ("é" * 64, None),
        ("", None),
    ],
    ids=["digits", "upper-case-with-white-space", "63-digits", "65-digits", "not-hexadecimal", "blank-inside",
         "not-ascii", "empty"],
)
def test_key_from_the_environment(tmp_path, value, expected):
    out, err = imported_key(tmp_path, {"QUELVAR_SEALING_KEY": value})
    assert out == f"KEY {None if expected is None else expected.hex()}\n" and err == ""


@pytest.mark.parametrize(
    "contents, expected",
    [
        (TEST_KEY.hex() + "\n", TEST_KEY),
        (TEST_KEY.hex().encode(), TEST_KEY),
        ("\n" + TEST_KEY.hex() + "\r\n\n", TEST_KEY),
        (TEST_KEY.hex() + "\n" + TEST_KEY.hex(), None),
        (TEST_KEY, None),
        (TEST_KEY.hex() + " " * 5000, None),
        (None, None),
    ],
    ids=["line", "bare-digits", "blank-lines", "two-keys", "raw-bytes", "oversized", "missing"],
)
def test_key_from_a_file(tmp_path, contents, expected):
    path = tmp_path / "sealing.key"
    if isinstance(contents, str):
        path.write_text(contents)
    elif contents is not None:
        path.write_bytes(contents)
    out, err = imported_key(tmp_path, {"QUELVAR_SEALING_KEY_FILE": str(path)})
    assert out == f"KEY {None if expected is None else expected.hex()}\n" and err == ""


def test_the_variable_holding_the_key_comes_before_the_file(tmp_path):
    path = tmp_path / "sealing.key"
    path.write_text(OTHER_KEY.hex())
    out, _ = imported_key(tmp_path, {"QUELVAR_SEALING_KEY": TEST_KEY.hex(), "QUELVAR_SEALING_KEY_FILE": str(path)})
    assert out == f"KEY {TEST_KEY.hex()}\n"
    # A variable that is set but holds no key does not fall back to the file.
    out, _ = imported_key(tmp_path, {"QUELVAR_SEALING_KEY": "not a key", "QUELVAR_SEALING_KEY_FILE": str(path)})
    assert out == "KEY None\n"


NOT_A_KEY = TEST_KEY.hex()[:-1]   # 63 digits: a key's content, which no message may show
FILE_NAMED = "no 32-byte sealing key is configured: the file that QUELVAR_SEALING_KEY_FILE names ({path})"


@pytest.mark.parametrize(
    "environment, problem",
    [
        ({}, MISSING_KEY),
        ({"QUELVAR_SEALING_KEY": NOT_A_KEY},
         "no 32-byte sealing key is configured: QUELVAR_SEALING_KEY does not hold 64 hexadecimal digits"),
        ({"QUELVAR_SEALING_KEY_FILE": "{missing}"}, FILE_NAMED + " cannot be read: No such file or directory"),
        ({"QUELVAR_SEALING_KEY_FILE": "{directory}"}, FILE_NAMED + " cannot be read: Is a directory"),
        ({"QUELVAR_SEALING_KEY_FILE": "{holds_no_key}"}, FILE_NAMED + " does not hold 64 hexadecimal digits"),
    ],
    ids=["nothing-set", "variable-without-a-key", "missing-file", "directory", "file-without-a-key"],
)
def test_without_a_key_both_calls_fail_naming_the_setting(tmp_path, environment, problem):
    paths = {"missing": tmp_path / "absent.key", "directory": tmp_path, "holds_no_key": tmp_path / "sealing.key"}
    paths["holds_no_key"].write_text(NOT_A_KEY + "\n")
    environment = {name: value.format(**paths) for name, value in environment.items()}
    problem = problem.format(path=environment.get("QUELVAR_SEALING_KEY_FILE"))
    probe = ("from quelvar_sdk.fast import args\n"
             "assert args.KEY is None\n"
             "assert args.encrypt_param('secret') is None\n"
             "assert args.decrypt_param('AAAA') is None\n")
    env = {name: value for name, value in os.environ.items() if not name.startswith("QUELVAR_SEALING_KEY")}
    env.update(environment)
    result = subprocess.run([sys.executable, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Encryption error: {problem}\nDecryption error: {problem}\n"
    assert NOT_A_KEY not in result.stdout


@pytest.mark.parametrize(
    "value",
    [None, TEST_KEY.hex(), TEST_KEY[:31], TEST_KEY + b"\0", bytearray(TEST_KEY), memoryview(TEST_KEY), 32],
    ids=["none", "hex-text", "31-bytes", "33-bytes", "bytearray", "memoryview", "int"],
)
def test_a_replaced_key_that_is_not_32_bytes_fails_every_call(monkeypatch, capsys, value):
    sealed = seal_directly(b"secret")
    monkeypatch.setattr(sealing, "KEY", value)
    assert encrypt_param("secret") is None and decrypt_param(sealed) is None
    out = capsys.readouterr().out
    assert out == f"Encryption error: {MISSING_KEY}\nDecryption error: {MISSING_KEY}\n"
    assert TEST_KEY.hex()[:16] not in out.lower()


# ---------------------------------------------------------------------------
# Sealing and unsealing

TEXTS = ["", "a", "x" * 15, "x" * 16, "é" * 8, "emoji 🎉 and \u0000 and \n", "long " * 1000]


@pytest.mark.parametrize("text", TEXTS)
def test_round_trip_with_a_fresh_vector_each_time(key, text):
    first, second = encrypt_param(text), encrypt_param(text)
    assert first != second
    assert decrypt_param(first) == decrypt_param(second) == text
    assert first.isascii() and "\n" not in first


@pytest.mark.parametrize(
    "text, length",
    [("", 44), ("a" * 15, 44), ("a" * 16, 64), ("a" * 31, 64), ("a" * 32, 88), ("a" * 47, 88), ("é" * 8, 64),
     ("é" * 7 + "a", 44)],
)
def test_sealed_length_follows_the_utf8_length(key, text, length):
    sealed = encrypt_param(text)
    assert len(sealed) == length
    assert len(base64.b64decode(sealed)) == 16 + 16 * (len(text.encode()) // 16 + 1)


@pytest.mark.parametrize("text", TEXTS)
def test_cross_checked_with_the_cipher_library(key, text):
    # Our sealing opened by PyCryptodome used directly ...
    joined = base64.b64decode(encrypt_param(text), validate=True)
    vector, ciphertext = joined[:16], joined[16:]
    assert unpad(AES.new(TEST_KEY, AES.MODE_CBC, vector).decrypt(ciphertext), 16).decode() == text
    # ... and its sealing opened by ours.
    assert decrypt_param(seal_directly(text.encode(), vector=os.urandom(16))) == text


@pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")
@pytest.mark.parametrize("text", ["", "exactly sixteen!", "é" * 8, "a longer parameter text " * 10])
def test_cross_checked_with_the_openssl_command(key, monkeypatch, text):
    def openssl(direction, data, vector):
        return subprocess.run(["openssl", "enc", "-aes-256-cbc", direction, "-K", TEST_KEY.hex(), "-iv", vector.hex()],
                              input=data, capture_output=True, check=True, timeout=60).stdout

    # With the vector fixed, our sealed text is exactly what the command makes.
    monkeypatch.setattr(sealing, "get_random_bytes", lambda size: VECTOR)
    sealed = encrypt_param(text)
    assert sealed == base64.b64encode(VECTOR + openssl("-e", text.encode(), VECTOR)).decode()
    monkeypatch.setattr(sealing, "get_random_bytes", get_random_bytes)

    joined = base64.b64decode(encrypt_param(text))
    assert openssl("-d", joined[16:], joined[:16]) == text.encode()
    vector = os.urandom(16)
    assert decrypt_param(base64.b64encode(vector + openssl("-e", text.encode(), vector)).decode()) == text


@pytest.mark.parametrize(
    "damage",
    [
        lambda sealed: "\n".join(sealed[i:i + 10] for i in range(0, len(sealed), 10)),
        lambda sealed: " ".join(sealed),
        lambda sealed: "\t" + sealed + "\r\n",
        lambda sealed: sealed.replace("A", "A*"),
        lambda sealed: sealed + "AAAAtrailing",
    ],
    ids=["lines", "spaces", "surrounding-white-space", "foreign-characters", "after-padding"],
)
def test_the_decoder_skips_what_is_not_base64(key, damage):
    sealed = encrypt_param("a")  # 44 characters, ending in one padding character
    assert sealed.endswith("=") and not sealed.endswith("==")
    assert decrypt_param(damage(sealed)) == "a"


def decryption_failures():
    vector_only = base64.b64encode(VECTOR).decode()
    short = base64.b64encode(VECTOR[:10]).decode()
    ragged = base64.b64encode(VECTOR + b"\x01" * 20).decode()
    invalid_utf8 = seal_directly(b"\xff\xfe")
    other_key = seal_directly(b"parameter", key=OTHER_KEY)
    cipher = lambda vector=VECTOR: AES.new(TEST_KEY, AES.MODE_CBC, vector)
    return [
        (None, lambda: None.encode("utf-8")),
        (5, lambda: (5).encode("utf-8")),
        (b"sealed", lambda: b"sealed".encode("utf-8")),
        ("abc", lambda: base64.b64decode(b"abc")),
        (vector_only, lambda: unpad(cipher().decrypt(b""), 16)),
        (short, lambda: AES.new(TEST_KEY, AES.MODE_CBC, VECTOR[:10])),
        (ragged, lambda: cipher().decrypt(b"\x01" * 20)),
        (invalid_utf8, lambda: b"\xff\xfe".decode("utf-8")),
        (other_key, lambda: unpad(cipher().decrypt(base64.b64decode(other_key)[16:]), 16)),
    ]


@pytest.mark.parametrize(
    "value, failing_step", decryption_failures(),
    ids=["none", "int", "bytes", "bad-padding", "vector-only", "short-vector", "ragged", "invalid-utf8", "other-key"],
)
def test_decryption_failures_print_the_steps_error(key, capsys, value, failing_step):
    assert decrypt_param(value) is None
    assert capsys.readouterr().out == f"Decryption error: {error_text(failing_step)}\n"


@pytest.mark.parametrize(
    "value, failing_step",
    [
        (None, lambda: None.encode("utf-8")),
        (16, lambda: (16).encode("utf-8")),
        (b"text", lambda: b"text".encode("utf-8")),
        ("\ud800", lambda: "\ud800".encode("utf-8")),
    ],
    ids=["none", "int", "bytes", "unpaired-surrogate"],
)
def test_encryption_failures_print_the_steps_error(key, capsys, value, failing_step):
    assert encrypt_param(value) is None
    assert capsys.readouterr().out == f"Encryption error: {error_text(failing_step)}\n"


def test_interrupts_pass_through(key, monkeypatch):
    def interrupted(*arguments):
        raise KeyboardInterrupt

    monkeypatch.setattr(sealing, "pad", interrupted)
    monkeypatch.setattr(sealing, "unpad", interrupted)
    with pytest.raises(KeyboardInterrupt):
        encrypt_param("text")
    with pytest.raises(KeyboardInterrupt):
        decrypt_param(seal_directly(b"text"))


def test_arguments_by_keyword_and_their_count(key):
    sealed = encrypt_param(plain_text="by keyword")
    assert decrypt_param(encrypted_text=sealed) == "by keyword"
    for call, message in [
        (lambda: encrypt_param(), "encrypt_param() takes exactly 1 positional argument (0 given)"),
        (lambda: decrypt_param("a", "b"), "decrypt_param() takes exactly 1 positional argument (2 given)"),
        (lambda: encrypt_param(text="a"), "encrypt_param() got an unexpected keyword argument 'text'"),
    ]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


# A caller's value whose conversion fails with an error quoting outside text:
# the one line reporting it is written as the output can take it, and the call
# still returns None.
@pytest.mark.parametrize("output", STRICT_OUTPUTS)
@pytest.mark.parametrize("call, prefix", [("encrypt_param", "Encryption error"), ("decrypt_param", "Decryption error")])
def test_error_lines_hold_under_strict_outputs(tmp_path, call, prefix, output):
    script = f"""
        from quelvar_sdk.fast import args

        class Refusing:
            def encode(self, *arguments):
                raise ValueError(OUTSIDE_TEXT)

        args.KEY = bytes.fromhex({TEST_KEY.hex()!r})
        assert args.{call}(Refusing()) is None
        print("returned")
    """
    result = run_under(output, script, cwd=tmp_path)
    assert_lines_held(result, f"{prefix}: {WRITTEN_TEXT[output]}\nreturned\n")
