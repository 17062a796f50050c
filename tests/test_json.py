"""The JSON layer: the writer against Python's json module, the reader's node store,
errors and typed conversions, term lists and matrix rows."""
import json
import math
import os
import random
import struct
from errno import EISDIR, ENOENT

import numpy as np
import pytest

import kestrum_testing as native
from kestrum import VariableGenerator

COMPACT, PRETTY = 0, 1
NAN_ERROR = "write JSON error: nan or inf number is not allowed"
UTF8_ERROR = "write JSON error: invalid utf-8 encoding in string"


def dumps(obj, flags):
    """Python's text for the layer's layout: the same separators, repr of floats, UTF-8 kept."""
    if flags == COMPACT:
        return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return json.dumps(obj, indent=4, ensure_ascii=False)


def pairs(text):
    """json.loads keeping repeated keys: objects as lists of (key, value)."""
    return json.loads(text, object_pairs_hook=list)


def as_pairs(obj):
    if isinstance(obj, dict):
        return [(k, as_pairs(v)) for k, v in obj.items()]
    if isinstance(obj, list):
        return [as_pairs(v) for v in obj]
    return obj


# ---------------------------------------------------------------- writer: layout

def random_document(rng, depth=0):
    """(description for json_build, the object Python's json module should read) of a random object."""
    members, expected = [], {}
    for k in range(rng.randint(0, 5)):
        key = rng.choice(["a", "key", "é", "\"q\"", "tab\t", f"k{k}"]) + str(k)
        desc, value = random_value(rng, depth)
        members.append((key, desc))
        expected[key] = value
    return members, expected


def random_value(rng, depth):
    kind = rng.choice(["int", "uint", "real", "str", "bool", "null", "array", "object"] if depth < 3 else
                      ["int", "real", "str", "bool"])
    if kind == "int":
        v = rng.choice([0, -1, 7, -(2**63), 2**63 - 1, rng.randint(-10**12, 10**12)])
        return v, v
    if kind == "uint":
        v = rng.choice([0, 2**64 - 1, rng.randint(0, 10**15)])
        return ("uint", v), v
    if kind == "real":
        v = rng.choice([0.0, -0.0, 1.0, 1e20, 1e-7, 0.1, rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 1e-300])
        return v, v
    if kind == "str":
        v = "".join(rng.choice(["a", "é", "\n", "\"", "\\", "\x01", "\x1f", "\x7f", "😀", "[", "}", ":", ","])
                    for _ in range(rng.randint(0, 6)))
        return v, v
    if kind == "bool":
        v = rng.random() < 0.5
        return v, v
    if kind == "null":
        return None, None
    if kind == "array":
        descs, values = [], []
        for _ in range(rng.randint(0, 4)):
            d, v = random_value(rng, depth + 1)
            if d is None:  # arrays are filled with push_back_*: no null among them
                continue
            descs.append(d)
            values.append(v)
        return ("array", descs), values
    members, expected = random_document(rng, depth + 1)
    return ("object", members), expected


@pytest.mark.parametrize("flags", [COMPACT, PRETTY])
def test_random_documents_are_laid_out_as_python_json_lays_them_out(flags):
    rng = random.Random(11)
    for _ in range(300):
        members, expected = random_document(rng)
        text = native.json_build(members, flags)
        assert text == dumps(expected, flags)
        assert json.loads(text) == expected


@pytest.mark.parametrize("flags, text", [
    (COMPACT, '{"a":1,"b":"x"}'),
    (PRETTY, '{\n    "a": 1,\n    "b": "x"\n}'),
])
def test_two_members(flags, text):
    assert native.json_build([("a", 1), ("b", "x")], flags) == text


def test_repeated_key_is_kept_twice_in_insertion_order():
    text = native.json_build([("a", 1), ("b", 2), ("a", 3)])
    assert text == '{"a":1,"b":2,"a":3}'
    assert pairs(text) == [("a", 1), ("b", 2), ("a", 3)]


@pytest.mark.parametrize("flags, members, text", [
    (COMPACT, [], "{}"),
    (PRETTY, [], "{}"),
    (COMPACT, [("a", ("object", [])), ("b", ("array", []))], '{"a":{},"b":[]}'),
    (PRETTY, [("a", ("object", [])), ("b", ("array", []))], '{\n    "a": {},\n    "b": []\n}'),
    (PRETTY, [("a", ("array", [("array", [])]))], '{\n    "a": [\n        []\n    ]\n}'),
])
def test_empty_containers(flags, members, text):
    assert native.json_build(members, flags) == text


@pytest.mark.parametrize("select, flags, text", [
    ([1], COMPACT, '{"x":[1,2]}'),
    ([1, 0], COMPACT, "[1,2]"),
    ([1, 0], PRETTY, "[\n    1,\n    2\n]"),
    ([2], COMPACT, "[[3,4,0.5],[]]"),
    ([2, 0], COMPACT, "[3,4,0.5]"),
    ([], COMPACT, '{"a":1,"o":{"x":[1,2]},"t":[[3,4,0.5],[]]}'),
])
def test_a_nested_builder_writes_only_its_value(select, flags, text):
    members = [("a", 1), ("o", ("object", [("x", ("array", [1, 2]))])),
               ("t", ("array", [("indices", [3, 4], [0.5]), ("indices", [])]))]
    assert native.json_build(members, flags, select) == text


def test_insert_kinds():
    members = [("i32", ("int32", -2**31)), ("i64", -2**63), ("u", ("uint", 2**64 - 1)), ("d", ("double", 2.0)),
               ("r", ("reals", [1.0, -0.5, 1e-300])), ("n", None), ("t", True), ("f", False),
               ("na", ("nested_array", [("uint", 3), -4, "s", True, ("object", [("k", "v")])]))]
    text = native.json_build(members)
    assert text == ('{"i32":-2147483648,"i64":-9223372036854775808,"u":18446744073709551615,"d":2.0,'
                    '"r":[1.0,-0.5,1e-300],"n":null,"t":true,"f":false,"na":[3,-4,"s",true,{"k":"v"}]}')


def test_path_is_written_as_utf8():
    text = native.json_build([("p", ("path", "/tmp/dïr/файл 😀.json"))])
    assert json.loads(text) == {"p": "/tmp/dïr/файл 😀.json"}


# ---------------------------------------------------------------- writer: numbers and strings

REALS = [0.0, -0.0, 1.0, -1.0, 2.0, 0.1, 0.5, 100.0, 1e15, 1e16, 1e20, 1e22, 1e-4, 1e-5, 1.5e-5, 0.30000000000000004,
         123456789012345680.0, 9007199254740993.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
         -2.5e-7, 12345.678, 1e100, 1.2345e-100]


def random_reals(count, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            out.append(x)
        out.append(round(rng.uniform(-1e6, 1e6), rng.randint(0, 8)))
        out.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-20, 20))
    return out


@pytest.mark.parametrize("values", [REALS, random_reals(30000, 3)], ids=["edges", "random"])
def test_reals_are_python_repr_and_round_trip(values):
    text = native.json_build([("r", ("reals", values))])
    body = text[len('{"r":['):-len("]}")].split(",")
    assert body == [repr(x) for x in values]
    back = json.loads(text)["r"]
    assert all(type(y) is float and struct.pack("<d", x) == struct.pack("<d", y) for x, y in zip(values, back))


@pytest.mark.parametrize("members", [
    [("x", math.nan)],
    [("ok", 1.0), ("x", math.inf)],
    [("a", ("array", [1, -math.inf]))],
    [("r", ("reals", [1.0, math.nan]))],
    [("o", ("object", [("deep", ("array", [("array", [math.nan])]))]))],
])
@pytest.mark.parametrize("flags", [COMPACT, PRETTY])
def test_nan_or_infinity_cannot_be_written(members, flags):
    with pytest.raises(RuntimeError) as error:
        native.json_build(members, flags)
    assert str(error.value) == NAN_ERROR


@pytest.mark.parametrize("s, text", [
    ("", '""'),
    ('"\\/', r'"\"\\/"'),
    ("\b\f\n\r\t", r'"\b\f\n\r\t"'),
    ("\x00\x01\x1f", r'"\u0000\u0001\u001f"'),
    ("\x7f é 😀 \u2028", '"\x7f é 😀 \u2028"'),
])
def test_string_escapes(s, text):
    written = native.json_build([(s, s)])
    assert written == "{" + text + ":" + text + "}"
    assert json.loads(written) == {s: s}


def test_every_control_character_round_trips():
    s = "".join(chr(c) for c in range(0x80))
    assert json.loads(native.json_build([("s", s)])) == {"s": s}


@pytest.mark.parametrize("raw", [b"\xff", b"a\x80", b"\xc0\x80", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xe2\x82",
                                 b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80"])
@pytest.mark.parametrize("where", ["value", "key", "element"])
def test_bytes_that_are_not_utf8_cannot_be_written(raw, where):
    members = {"value": [("k", raw)], "key": [(raw, 1)], "element": [("a", ("array", [raw]))]}[where]
    with pytest.raises(RuntimeError) as error:
        native.json_build(members)
    assert str(error.value) == UTF8_ERROR


def test_valid_multibyte_utf8_bytes_pass_through():
    raw = "é€😀\U0010ffff".encode()
    assert native.json_build([("k", raw)]).encode() == b'{"k":"' + raw + b'"}'


# ---------------------------------------------------------------- term lists and matrix rows

@pytest.mark.parametrize("flags", [COMPACT, PRETTY])
def test_terms_in_term_order(flags):
    kinds = [0, 0, 2, 3]
    terms = [([], 1.5), ([1, 3], -2.0), ([0], 1.0), ([2, 2, 2], 0.25), ([0, 1, 2, 3], 1e-300)]
    text = native.json_terms(kinds, terms, flags)
    expected = {"polynomial": [[*ids, c] for ids, c in terms]}
    assert json.loads(text) == expected
    assert text == dumps(expected, flags)


def test_constant_term_is_a_one_element_array():
    assert native.json_terms([], [([], 3.0)]) == '{"polynomial":[[3.0]]}'
    assert native.json_terms([], []) == '{"polynomial":[]}'


def test_terms_of_a_polynomial_follow_its_term_order():
    g = VariableGenerator()
    x, y, n, r = g.scalar("Binary"), g.scalar("Binary"), g.scalar("Integer"), g.scalar("Real")
    p = 3 * n * n - 2 * x * y + r * n * n + 0.5 + y
    p -= 3 * n * n  # the last term moves into its place
    expected = [[*ids, c] for ids, c in p.as_dict().items()]
    assert [2, 2, 3] in [sorted(t[:-1]) for t in expected]  # a power keeps its repeated id
    assert json.loads(native.json_poly_terms(p, COMPACT)) == {"polynomial": expected}


@pytest.mark.parametrize("nan_at", [0, 5, 60_000, 99_999])
def test_nan_coefficient_in_a_long_term_list(nan_at):
    with pytest.raises(RuntimeError) as error:
        native.json_random_terms(100_000, 5000, 4, nan_at=nan_at)
    assert str(error.value) == NAN_ERROR


@pytest.mark.parametrize("count, flags", [(10, COMPACT), (16_383, COMPACT), (150_001, COMPACT), (40_000, PRETTY)])
def test_term_list_written_on_the_pool_equals_the_one_written_inline(count, flags):
    parallel = native.json_random_terms(count, 5000, 7, on_worker=False, flags=flags)
    inline = native.json_random_terms(count, 5000, 7, on_worker=True, flags=flags)
    assert parallel == inline
    expected = [[*ids, c] for ids, c in native.random_terms(count, 5000, 7)]
    assert json.loads(parallel) == {"polynomial": expected}
    if flags == PRETTY:
        assert parallel == dumps({"polynomial": expected}, flags)


@pytest.mark.parametrize("count", [3, 20_000])
@pytest.mark.parametrize("element", ['[1,{"a":[],"b":"x,]:{\\"y"},[[2.5]],{}]', '"s"', "7", "[]"])
@pytest.mark.parametrize("flags", [COMPACT, PRETTY])
def test_lazily_written_elements_are_indented_like_the_rest(count, element, flags):
    value = json.loads(element)
    text = native.json_source(count, element, flags)
    assert text == dumps({"a": [value] * count}, flags)


def expected_rows(first_id, n, q, p, upper_only):
    Q = np.reshape(q, (n, n))
    rows = []
    for r in range(first_id + n):
        if r < first_id:
            rows.append([0.0] * (first_id + n - r))
            continue
        i = r - first_id
        row = [float(Q[i, i] + p[i])]
        for j in range(i + 1, n):
            row.append(float(Q[i, j] if upper_only else Q[i, j] + Q[j, i]))
        rows.append(row)
    return rows


@pytest.mark.parametrize("first_id, n", [(0, 1), (0, 4), (3, 2), (2, 0), (0, 300), (50, 250)])
@pytest.mark.parametrize("upper_only", [False, True])
def test_matrix_rows(first_id, n, upper_only):
    rng = np.random.default_rng(first_id * 7 + n)
    q = list(rng.normal(size=n * n))
    p = list(rng.normal(size=n))
    text = native.json_matrix_rows(first_id, n, q, p, -1.5, upper_only, COMPACT)
    expected = {"matrix": expected_rows(first_id, n, q, p, upper_only), "constant": -1.5}
    assert json.loads(text) == expected
    assert native.json_matrix_rows(first_id, n, q, p, -1.5, upper_only, PRETTY) == dumps(expected, PRETTY)


def test_matrix_rows_with_nan_cannot_be_written():
    with pytest.raises(RuntimeError) as error:
        native.json_matrix_rows(0, 2, [1.0, math.nan, 0.0, 1.0], [0.0, 0.0], 0.0, True, COMPACT)
    assert str(error.value) == NAN_ERROR


# ---------------------------------------------------------------- dump files

@pytest.mark.parametrize("as_json", [True, False])
def test_writing_a_file_replaces_its_whole_content(tmp_path, as_json):
    path = tmp_path / "dump.json"
    path.write_bytes(b"x" * 1000)
    native.json_write_file(str(path), b'{"a":1}', as_json)
    assert path.read_bytes() == b'{"a":1}'
    native.json_write_file(str(path), b"", as_json)
    assert path.read_bytes() == b""


def test_non_ascii_path(tmp_path):
    path = tmp_path / "réponse 😀.json"
    native.json_write_file(str(path), "é".encode(), True)
    assert path.read_bytes() == "é".encode()


@pytest.mark.parametrize("where", ["missing/dir/out.json", "."])
@pytest.mark.parametrize("as_json", [True, False])
def test_a_file_that_cannot_be_written(tmp_path, where, as_json):
    path = str(tmp_path / where) if where != "." else str(tmp_path)
    with pytest.raises(RuntimeError) as error:
        native.json_write_file(path, b"{}", as_json)
    assert str(error.value) == f"Failed to write file to {path}: {os.strerror(ENOENT if where != '.' else EISDIR)}"


@pytest.mark.parametrize("count, flags", [(3, COMPACT), (40_000, COMPACT), (20_000, PRETTY)])
def test_a_document_written_to_a_file_from_its_blocks(tmp_path, count, flags):
    path = tmp_path / "dump.json"
    path.write_bytes(b"x" * 100)
    text = native.json_document_to_file(str(path), count, flags)
    assert path.read_bytes() == text.encode()
    document = json.loads(text)
    assert document["terms"] == [[*ids, c] for ids, c in native.random_terms(count, 5000, 3)]
    assert document["inner"]["a"] == [[1, {"b": 2.5}]] * count and document["tail"] == ["x"]


@pytest.mark.parametrize("where", ["missing/dir/out.json", "."])
def test_a_document_file_that_cannot_be_written(tmp_path, where):
    path = str(tmp_path / where) if where != "." else str(tmp_path)
    with pytest.raises(RuntimeError) as error:
        native.json_document_to_file(path, 40_000, COMPACT)
    assert str(error.value) == f"Failed to write file to {path}: {os.strerror(ENOENT if where != '.' else EISDIR)}"


# ---------------------------------------------------------------- reader: values

@pytest.mark.parametrize("text", [
    '{"a": 1, "b": [true, false, null], "a": {"a": 2, "a": [3]}}',
    '[1, -1, 0, -0, 1.5, 1e2, -2.5E-3, 18446744073709551615, -9223372036854775808]',
    '"\\u00e9\\ud83d\\ude00\\n\\u0000"',
    '  \t\r\n [ ]  \n',
    '{"": {"": {}}}',
])
def test_parsed_values_keep_order_and_repeated_keys(text):
    assert native.json_parse(text.encode()) == pairs(text)


@pytest.mark.parametrize("text, value", [
    ("18446744073709551616", 18446744073709551616.0),
    ("-9223372036854775809", -9223372036854775809.0),
    ("123456789012345678901234567890", 1.2345678901234568e29),
    ("1e-400", 0.0),
])
def test_integers_beyond_64_bits_are_reals(text, value):
    parsed = native.json_parse(text.encode())
    assert type(parsed) is float and parsed == value


@pytest.mark.parametrize("values", [REALS, random_reals(30000, 8)], ids=["edges", "random"])
def test_reals_are_read_correctly_rounded(values):
    text = ("[" + ",".join(repr(x) for x in values) + "]").encode()
    back = native.json_parse(text)
    assert [struct.pack("<d", x) for x in back] == [struct.pack("<d", x) for x in values]
    # Other spellings of the same numbers: more digits, upper-case exponents, integers beyond 2^64.
    assert native.json_parse(b"[0.1000000000000000055511151231257827, 2.5E+3, 1E-5, 100000000000000000000000]") == \
        [0.1, 2500.0, 1e-05, 1e23]


def test_written_documents_read_back():
    rng = random.Random(5)
    for _ in range(100):
        members, expected = random_document(rng)
        text = native.json_build(members)
        assert native.json_parse(text.encode()) == as_pairs(expected)


@pytest.mark.parametrize("text, kinds", [
    ("[1, 0, -1, 1.0, -0, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1e2]",
     ["array", "uint", "uint", "sint", "real", "uint", "uint", "sint", "real", "real"]),
    ('{"a": null, "b": true, "c": "s", "d": [], "e": {}}',
     ["object", "null", "boolean", "string", "array", "object"]),
])
def test_kinds(text, kinds):
    assert native.json_kinds(text.encode()) == kinds


def test_at_returns_the_first_member_with_the_key():
    text = b'{"error": 1, "Error": 2, "error": 3, "\\u00e9": 4}'
    assert native.json_at(text, b"error") == 1
    assert native.json_at(text, b"Error") == 2
    assert native.json_at(text, "é".encode()) == 4


@pytest.mark.parametrize("text, key", [
    (b'{"error": 1}', b"ERROR"),
    (b'{"error": 1}', b"error "),
    (b'{"error": 1}', b"erro"),
    (b"[1]", b"error"),
    (b'"error"', b"error"),
    (b"{}", b""),
])
def test_at_without_the_key(text, key):
    with pytest.raises(IndexError) as error:
        native.json_at(text, key)
    assert str(error.value) == "JSON object key not found: " + key.decode()


def test_a_member_outlives_its_root():
    assert native.json_member_outlives_root(b'{"a": [1, {"b": "c"}]}', "a") == [1, [("b", "c")]]


# ---------------------------------------------------------------- reader: errors and hostile input

def read_error(text):
    with pytest.raises(RuntimeError) as error:
        native.json_parse(text)
    return str(error.value)


@pytest.mark.parametrize("text, message", [
    (b"[1,2", "Read JSON error: incomplete JSON at line 1, row 5, pos 4"),
    (b"", "Read JSON error: incomplete JSON at line 1, row 1, pos 0"),
    (b"  \n ", "Read JSON error: incomplete JSON at line 2, row 2, pos 4"),
    (b"[1,\n 2,\n x]", "Read JSON error: syntax error at line 3, row 2, pos 9"),
    ('["é€", x]'.encode(), "Read JSON error: syntax error at line 1, row 8, pos 10"),
    (b"[1] x", "Read JSON error: extra data at line 1, row 5, pos 4"),
    (b"1\x00", "Read JSON error: extra data at line 1, row 2, pos 1"),
    (b"{} {}", "Read JSON error: extra data at line 1, row 4, pos 3"),
    (b"1e400", "Read JSON error: number is infinity when parsed as double at line 1, row 1, pos 0"),
    (b"[0, -1e400]", "Read JSON error: number is infinity when parsed as double at line 1, row 5, pos 4"),
])
def test_read_error_positions(text, message):
    assert read_error(text) == message


@pytest.mark.parametrize("text", [
    b'{"a":1,}', b"[1,2,]", b"// c\n1", b"/* c */ 1", b"NaN", b"Infinity", b"-Infinity", b"'a'", b"[01]", b"+1",
    b".5", b"1.", b"tru", b"nul", b'"\\x"', b'"\\u12"', b'"a\nb"', b'"\x01"', b"{1: 2}", b'{"a" 1}', b'["\xff"]',
    b'["\xc0\x80"]', b'["\xed\xa0\x80"]', b'{"\xfe": 1}', b"\xef\xbb\xbf1", b'"\\ud800"', b"[", b"]", b"{",
])
def test_text_that_is_not_standard_json(text):
    assert read_error(text).startswith("Read JSON error: ")


def test_flags_must_be_zero():
    with pytest.raises(ValueError):
        native.json_read_flags(b"1", 1)
    assert native.json_read_flags(b"1", 0) == 1


@pytest.mark.parametrize("open_, close", [("[", "]"), ('{"a":', "}")])
def test_nesting_depth_is_bounded(open_, close):
    ok = open_ * 64 + "1" + close * 64
    assert native.json_parse(ok.encode()) is not None
    message = read_error((open_ * 65 + "1" + close * 65).encode())
    assert message.startswith("Read JSON error: too deep (more than 64 nested arrays and objects) at line 1")
    # Far deeper input ends in the same error, not in a crash.
    assert read_error((open_ * 1_000_000).encode()).startswith("Read JSON error: too deep")


def test_every_truncation_of_a_document_fails_cleanly():
    text = '{"a": [1, -2.5e-3, "x\\u00e9y", true, null, {"b": []}], "c": "é"}'.encode()
    for end in range(len(text)):
        assert read_error(text[:end]).startswith("Read JSON error: ")


def test_mutated_documents_never_crash():
    rng = random.Random(9)
    base = native.json_build(random_document(random.Random(1))[0] + [("x", ("array", [1, 2.5, "s"]))]).encode()
    for _ in range(3000):
        text = bytearray(base)
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(text))
            op = rng.random()
            if op < 0.4:
                text[i] = rng.randrange(256)
            elif op < 0.7:
                del text[i]
            else:
                text.insert(i, rng.choice(b'[]{}",:\\0e-'))
        try:
            native.json_parse(bytes(text))
        except RuntimeError as error:
            assert str(error).startswith("Read JSON error: ")


# ---------------------------------------------------------------- from_json

class Err(str):
    """An expected error text."""


def not_constructible(type_name, kind):
    return Err(f"{type_name} is not constructible from JSON {kind}")


def cannot_hold(type_name, number):
    return Err(f"{type_name} cannot hold the JSON number {number}")


FROM_JSON = [
    # double: booleans and numbers
    ("double", "true", 1.0), ("double", "false", 0.0), ("double", "3", 3.0), ("double", "-3", -3.0),
    ("double", "2.5", 2.5), ("double", "18446744073709551615", 18446744073709551615.0),
    ("double", '"1"', not_constructible("double", "string")), ("double", "null", not_constructible("double", "null")),
    ("double", "[1]", not_constructible("double", "array")), ("double", "{}", not_constructible("double", "object")),
    # int: truncated reals, range-checked
    ("int", "3.9", 3), ("int", "-3.9", -3), ("int", "true", 1), ("int", "-0.5", 0),
    ("int", "2147483647", 2147483647), ("int", "-2147483648", -2147483648), ("int", "2147483647.9", 2147483647),
    ("int", "2147483648", cannot_hold("int", "2147483648")), ("int", "-2147483649", cannot_hold("int", "-2147483649")),
    ("int", "1e10", cannot_hold("int", "10000000000")), ("int", "-2147483649.0", cannot_hold("int", "-2147483649")),
    ("int", '"3"', not_constructible("int", "string")), ("int", "null", not_constructible("int", "null")),
    ("int", "[3]", not_constructible("int", "array")),
    # signed char: no low bits kept
    ("signed char", "300", cannot_hold("signed char", "300")), ("signed char", "-128", -128),
    ("signed char", "127.9", 127), ("signed char", "-128.9", -128), ("signed char", "128.0", cannot_hold("signed char", "128")),
    ("signed char", "-129", cannot_hold("signed char", "-129")),
    ("char", "65", 65), ("char", "128", cannot_hold("char", "128")),
    # 64-bit integers at their bounds
    ("long long", "9223372036854775807", 2**63 - 1), ("long long", "-9223372036854775808", -2**63),
    ("long long", "9223372036854775808", cannot_hold("long long", "9223372036854775808")),
    ("long long", "1e18", 10**18), ("long long", "9.3e18", cannot_hold("long long", "9.3e+18")),
    ("long long", "-9.3e18", cannot_hold("long long", "-9.3e+18")),
    ("long long", "-9223372036854775808.0", -2**63),
    ("unsigned long", "18446744073709551615", 2**64 - 1), ("unsigned long", "-1", cannot_hold("unsigned long", "-1")),
    ("unsigned long", "-0.5", 0), ("unsigned long", "1.8446744073709552e19", cannot_hold("unsigned long", "1.8446744073709552e+19")),
    ("unsigned int", "4294967295", 2**32 - 1), ("unsigned int", "4294967296", cannot_hold("unsigned int", "4294967296")),
    # bool: only JSON booleans
    ("bool", "true", True), ("bool", "false", False),
    ("bool", "null", not_constructible("bool", "null")), ("bool", '""', not_constructible("bool", "string")),
    ("bool", '"false"', not_constructible("bool", "string")), ("bool", "1", not_constructible("bool", "integer")),
    ("bool", "0.0", not_constructible("bool", "number")), ("bool", "[]", not_constructible("bool", "array")),
    # std::string: the bytes; null refused; an array of character codes
    ("std::string", '"abc"', b"abc"), ("std::string", '"a\\u0000b\\u00e9"', "a\x00bé".encode()),
    ("std::string", "null", not_constructible("std::basic_string<char>", "null")),
    ("std::string", "1", not_constructible("std::basic_string<char>", "integer")),
    ("std::string", "1.5", not_constructible("std::basic_string<char>", "number")),
    ("std::string", "{}", not_constructible("std::basic_string<char>", "object")),
    ("std::string", "[104, 105.7]", b"hi"), ("std::string", "[300]", cannot_hold("char", "300")),
    ("milliseconds", "1.5", 1.5), ("milliseconds", "2", 2.0),
    # sequences only from arrays: a number is never an element count
    ("std::vector<double>", "[1, 2.5, true]", [1.0, 2.5, 1.0]), ("std::vector<double>", "[]", []),
    ("std::vector<double>", '[1, "x"]', not_constructible("double", "string")),
    ("std::vector<double>", "2", not_constructible("std::vector<double>", "integer")),
    ("std::vector<double>", "2.5", not_constructible("std::vector<double>", "number")),
    ("std::vector<double>", "true", not_constructible("std::vector<double>", "bool")),
    ("std::vector<double>", "null", not_constructible("std::vector<double>", "null")),
    ("std::vector<double>", '"ab"', not_constructible("std::vector<double>", "string")),
    ("std::vector<std::vector<signed char>>", "[[1, 2], [], [-3]]", [[1, 2], [], [-3]]),
    ("std::vector<std::vector<signed char>>", "[[300]]", cannot_hold("signed char", "300")),
    ("std::vector<std::vector<signed char>>", "[3]", not_constructible("std::vector<signed char>", "integer")),
    ("std::vector<std::vector<signed char>>", "1e18",
     not_constructible("std::vector<std::vector<signed char>>", "number")),
    ("boost::container::vector<bool>", "[true, false]", [True, False]),
    ("boost::container::vector<bool>", "[1]", not_constructible("bool", "integer")),
    ("boost::container::vector<bool>", "1e9", not_constructible("boost::container::vector<bool>", "number")),
    ("boost::container::vector<bool>", "-1", not_constructible("boost::container::vector<bool>", "integer")),
    ("boost::container::vector<bool>", "true", not_constructible("boost::container::vector<bool>", "bool")),
]


@pytest.mark.parametrize("target, text, expected", FROM_JSON)
def test_from_json(target, text, expected):
    if isinstance(expected, Err):
        with pytest.raises(RuntimeError) as error:
            native.json_read_as(text.encode(), target)
        assert str(error.value) == expected
    else:
        value = native.json_read_as(text.encode(), target)
        assert value == expected and type(value) is type(expected)


DEFAULT_RECORD = {"name": "unset", "count": -1, "values": [], "flag": False, "inner_id": 0}


@pytest.mark.parametrize("text, expected", [
    ('{}', DEFAULT_RECORD),
    ('{"other": [1, {"x": null}], "Count": 5, "count ": 6}', DEFAULT_RECORD),
    ('{"count": 1, "count": 2}', {**DEFAULT_RECORD, "count": 2}),
    ('{"name": "n", "values": [1, 2], "flag": true, "inner": {"id": 7, "x": 1}, "count": 3.7}',
     {"name": "n", "count": 3, "values": [1.0, 2.0], "flag": True, "inner_id": 7}),
])
def test_record(text, expected):
    assert native.json_read_as(text.encode(), "record") == expected


@pytest.mark.parametrize("text, message", [
    ("[]", "libzor::TestRecord is not constructible from JSON"),
    ("null", "libzor::TestRecord is not constructible from JSON"),
    ('{"count": "x"}', not_constructible("int", "string")),
    ('{"name": "ok", "inner": []}', "libzor::InnerRecord is not constructible from JSON"),
    ('{"flag": 1}', not_constructible("bool", "integer")),
    ('{"values": 3}', not_constructible("std::vector<double>", "integer")),
])
def test_record_errors(text, message):
    with pytest.raises(RuntimeError) as error:
        native.json_read_as(text.encode(), "record")
    assert str(error.value) == message


def test_list_of_records():
    text = b'[{"count": 1}, {"name": "b"}]'
    assert native.json_read_as(text, "std::vector<record>") == [{**DEFAULT_RECORD, "count": 1},
                                                                 {**DEFAULT_RECORD, "name": "b"}]
    with pytest.raises(RuntimeError, match="libzor::TestRecord is not constructible from JSON"):
        native.json_read_as(b'[{"count": 1}, 2]', "std::vector<record>")
