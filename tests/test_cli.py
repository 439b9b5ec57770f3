# The `rivezor` command line end to end, as a user runs it: the installed console script (and
# `python -m rivezor_cli`) on small .npy and index files, compared with the library's own answers.
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
from importlib import metadata

import numpy as np
import pytest

import rivezor
from rivezor_cli import bigann
from rivezor_cli.results import check_pair

SCRIPT = pathlib.Path(sys.executable).parent / "rivezor"
ENTRY_POINTS = {"script": [str(SCRIPT)], "module": [sys.executable, "-m", "rivezor_cli"]}
ROWS, DIMS = 300, 16


def cli(*args, cwd, entry="script"):
    if entry == "script" and not SCRIPT.exists():
        pytest.skip("console script not installed (no wheel in this environment)")
    proc = subprocess.run([*ENTRY_POINTS[entry], *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    rng = np.random.default_rng(7)
    emb = rng.standard_normal((ROWS, DIMS)).astype(np.float32)
    arrays = {"emb": emb, "q3": emb[[5, 50, 250]] + 0.01, "q1": emb[9].copy(),
              "many": rng.standard_normal((2100, DIMS)).astype(np.float32),
              "f64": emb.astype(np.float64), "q8": emb[:2, :8].copy(), "q8one": emb[0, :8].copy(),
              "nanq": np.full(DIMS, np.nan, np.float32), "nanemb": np.full((10, 10), np.nan, np.float32)}
    bad_late = arrays["many"].copy()
    bad_late[1500, 3] = np.nan  # refused only in the second slice of queries
    arrays["badlate"] = bad_late
    arrays.update({"big": np.array([[1e39] * DIMS]), "bigint": np.full((1, DIMS), 2**24 + 1, np.int64),
                   "complex": emb[:2].astype(np.complex64)})
    for name, a in arrays.items():
        np.save(d / f"{name}.npy", a)
    (d / "text.npy").write_text("not numpy")
    # .npy headers cut off inside their text, which numpy reads as Python source
    for name, body in (("cut1", b"{'descr': '<f4', 'fortran_order': False, 'sha"),
                       ("cut2", b"{'descr': '<f4', 'fortran_order': False, 'shape': (3,"),
                       ("cut3", b"{'descr': '<f4', 'fortran_order': False, 'shape': (3,), 'x': '''"),
                       ("cut4", b"{'descr': '<f4', 'fortran_order': False, 'shape': (" + b"(" * 300)):
        body += b" " * (-(len(body) + 11) % 64) + b"\n"
        (d / f"{name}.npy").write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(body)) + body)
    (d / "short.bin").write_bytes(np.array([DIMS, ROWS, 0], "<u4").tobytes() + b"\0" * 40)
    (d / "short.fbin").write_bytes(b"\1\0\0\0\2")
    np.save(d / "badallow.npy", np.array([0, ROWS]))
    np.save(d / "shortmask.npy", np.ones(5, bool))
    (d / "metric7.bin").write_bytes(np.array([1, 1, 7], "<u4").tobytes() + b"\0" * 4)
    path = rivezor.py_prepare_bin_from_embeddings(emb, DIMS, ROWS, "base", "f32", metric="dot", output_dir=str(d))
    return d, emb, path


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("args", [["--help"], ["prepare", "--help"], ["info", "--help"], ["query", "--help"],
                                  ["verify", "--help"], ["groundtruth", "--help"], ["--version"]])
def test_help_and_version(files, entry, args):
    proc = cli(*args, cwd=files[0], entry=entry)
    assert proc.returncode == 0, proc.stderr
    assert (f"rivezor {metadata.version('rivezor')}" if args == ["--version"] else "usage: rivezor") in proc.stdout


@pytest.mark.parametrize("metric, options, name, unit", [
    ("COS", [], "cosine", "yes"),
    ("dot_product", [], "dot", "no (300 of 300 rows are not unit length)"),
    ("dot", ["--normalize"], "dot", "yes"),
    ("l2", ["--level", "f8"], "euclidean", "no (300 of 300 rows are not unit length)"),
])
def test_prepare_info_verify(files, tmp_path, metric, options, name, unit):
    d, emb, _ = files
    proc = cli("prepare", d / "emb.npy", "my idx", "--metric", metric, "--output-dir", tmp_path / "out", *options,
               cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    path = proc.stdout.strip()
    level = options[1] if options[:1] == ["--level"] else "f32"
    assert path == str(tmp_path / "out" / f"myidx_{level}.bin")
    same = rivezor.py_prepare_bin_from_embeddings(emb, DIMS, ROWS, "ref", "f32", normalize="--normalize" in options,
                                                  metric=metric, output_dir=str(tmp_path))
    assert pathlib.Path(path).read_bytes() == pathlib.Path(same).read_bytes()

    info = json.loads(cli("info", path, "--json", cwd=tmp_path).stdout)
    digest = rivezor.PySearchEngine(path, False).query_exact_detailed(emb[0], 1).index_hash
    assert info == {"path": path, "dims": DIMS, "rows": ROWS, "metric": name, "file_size": 12 + 4 * ROWS * DIMS,
                    "fingerprint": digest, "unit_rows": unit}
    blake3 = pytest.importorskip("blake3")
    assert digest == blake3.blake3(pathlib.Path(path).read_bytes()).hexdigest()

    assert cli("verify", path, "--hash", digest.upper(), cwd=tmp_path).returncode == 0
    wrong = cli("verify", path, "--hash", digest[::-1], cwd=tmp_path)
    assert wrong.returncode == 1 and "fingerprint mismatch" in wrong.stderr


@pytest.mark.parametrize("queries, k, width", [("q3", 4, 4), ("q1", 2, 2), ("q3", 0, 0), ("q3", 1000, ROWS)])
def test_query_table_matches_the_library(files, queries, k, width):
    d, _, path = files
    proc = cli("query", path, d / f"{queries}.npy", "-k", k, cwd=d)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[0].split() == ["query", "rank", "row", "score"]
    table = np.array([line.split() for line in proc.stdout.split("\n")[1:] if line], dtype=float).reshape(-1, 4)
    q = np.load(d / f"{queries}.npy")
    ref = rivezor.PySearchEngine(path, False).query_batch_arrays(q.reshape(-1, DIMS), k)
    assert ref["indices"].shape[1] == width
    np.testing.assert_array_equal(table[:, 2], ref["indices"].ravel())
    np.testing.assert_allclose(table[:, 3], ref["scores"].ravel(), atol=1e-6)
    assert proc.stderr == ""  # no progress bar when standard error is not a terminal


ALLOW = {"rows": np.array([250, 5, 5, 9, 299, 0], np.int16), "mask": np.arange(ROWS) % 7 == 0}


def reference_hits(engine, q, args):
    """(query, rank, row, score) of every hit the library gives for the options in `args`."""
    opts = dict(zip(args[::2], args[1::2]))
    allow = ALLOW[opts["--allow"]] if "--allow" in opts else None
    Q = q.reshape(-1, DIMS)
    if "--threshold" in opts:
        got = (engine.query_range_arrays(q, opts["--threshold"], allow) if q.ndim == 1
               else engine.query_batch_range_arrays(q, opts["--threshold"], allow))
        lims = got.get("lims", [0, len(got["indices"])])
        return [(i, r + 1, got["indices"][h], got["scores"][h]) for i in range(len(Q))
                for r, h in enumerate(range(lims[i], lims[i + 1]))], got
    got = (engine.query_filtered_arrays(q, opts["-k"], allow) if q.ndim == 1
           else engine.query_batch_filtered_arrays(q, opts["-k"], allow))
    idx, scores = got["indices"].reshape(len(Q), -1), got["scores"].reshape(len(Q), -1)
    return [(i, r + 1, idx[i, r], scores[i, r]) for i in range(len(Q)) for r in range(idx.shape[1])
            if np.isfinite(scores[i, r])], got


@pytest.mark.parametrize("queries, args", [
    ("q3", ["-k", 4, "--allow", "rows"]),
    ("q1", ["-k", 400, "--allow", "mask"]),  # fewer rows allowed than k
    ("q3", ["--threshold", 3.5]),
    ("q1", ["--threshold", 2.0, "--allow", "rows"]),
    ("q3", ["--threshold", float("inf")]),   # nothing scores above infinity
])
def test_query_allow_and_threshold_print_the_library_hits(files, queries, args):
    d, _, path = files
    for name, allow in ALLOW.items():
        np.save(d / f"{name}.npy", allow)
    cli_args = [a if a not in ALLOW else d / f"{a}.npy" for a in args]
    proc = cli("query", path, d / f"{queries}.npy", *cli_args, cwd=d)
    assert proc.returncode == 0, proc.stderr
    table = [line.split() for line in proc.stdout.split("\n")[1:] if line]
    want, _ = reference_hits(rivezor.PySearchEngine(path, False), np.load(d / f"{queries}.npy"), args)
    assert [(int(a), int(b), int(c)) for a, b, c, _ in table] == [(q, r, int(row)) for q, r, row, _ in want]
    np.testing.assert_allclose([float(t[3]) for t in table], [float(w[3]) for w in want], atol=1e-6)


@pytest.mark.parametrize("args, names", [
    (["-k", 5, "--allow", "mask"], ["indices", "scores"]),
    (["--threshold", 3.0, "--allow", "rows"], ["lims", "indices", "scores"]),
])
def test_query_allow_and_threshold_to_files(files, tmp_path, args, names):
    d, _, path = files
    for name, allow in ALLOW.items():
        np.save(d / f"{name}.npy", allow)
    cli_args = [a if a not in ALLOW else d / f"{a}.npy" for a in args]
    proc = cli("query", path, d / "many.npy", *cli_args, "--out", tmp_path / "res", cwd=d)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(tmp_path / f"res.{n}.npy") for n in names]
    _, want = reference_hits(rivezor.PySearchEngine(path, False), np.load(d / "many.npy"), args)
    for n in names:
        np.testing.assert_array_equal(np.load(tmp_path / f"res.{n}.npy").view(np.uint8), want[n].view(np.uint8))
    record = json.loads((tmp_path / "res.results.json").read_text())
    assert sorted(record[n]["file"] for n in names) == sorted(f"res.{n}.npy" for n in names)
    if names == ["indices", "scores"]:
        check_pair(str(tmp_path / "res.results.json"))


@pytest.mark.parametrize("k", [5, 0])
def test_query_many_to_files_across_slices(files, tmp_path, k):
    d, _, path = files
    proc = cli("query", path, d / "many.npy", "-k", k, "--out", tmp_path / "res", "--progress", cwd=d)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(tmp_path / "res.indices.npy"), str(tmp_path / "res.scores.npy")]
    assert "2100/2100" in proc.stderr and "100%" in proc.stderr
    ref = rivezor.PySearchEngine(path, False).query_batch_arrays(np.load(d / "many.npy"), k)
    np.testing.assert_array_equal(np.load(tmp_path / "res.indices.npy"), ref["indices"])
    np.testing.assert_array_equal(np.load(tmp_path / "res.scores.npy"), ref["scores"])
    assert np.load(tmp_path / "res.indices.npy").shape == (2100, k)


def test_failed_run_leaves_no_result_files(files, tmp_path):
    d, _, path = files
    proc = cli("query", path, d / "badlate.npy", "-k", 3, "--out", tmp_path / "res", cwd=d)
    assert proc.returncode == 1 and "Queries contêm valores não finitos (NaN/Inf)" in proc.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args, status, message", [
    (["info", "missing.bin"], 1, "Failed to open file missing.bin: No such file or directory"),
    (["info", "short.bin"], 1, f"File too small: expected {12 + 4 * ROWS * DIMS} bytes, got 52"),
    (["verify", "metric7.bin", "--hash", "0" * 64], 1, "Unknown metric id: 7"),
    (["verify", "base_f32.bin", "--hash", "abc"], 2, "--hash must be 64 hexadecimal digits"),
    (["prepare", "complex.npy", "x"], 1, "argument 'embeddings': type mismatch"),
    (["prepare", "big.npy", "x"], 1, "big.npy: float64 value 1e+39 at row 0, column 0 is beyond float32's range"),
    (["query", "base_f32.bin", "bigint.npy", "-k", "1"], 1, "int64 value 16777217 at row 0, column 0 has no exact"),
    (["query", "base_f32.bin", "cut1.npy", "-k", "1"], 1, "cut1.npy: the .npy header is cut off or malformed"),
    (["query", "base_f32.bin", "cut2.npy", "-k", "1"], 1, "cut2.npy: the .npy header is cut off or malformed"),
    (["query", "base_f32.bin", "cut3.npy", "-k", "1"], 1, "cut3.npy: the .npy header is cut off or malformed"),
    (["prepare", "cut4.npy", "x"], 1, "cut4.npy: "),
    (["prepare", "emb.npy", "x", "--metric", "Cosine2"], 1, "Unknown similarity metric: Cosine2"),
    (["prepare", "emb.npy", "a.b"], 1, "Invalid base_name: cannot be empty or contain special characters"),
    (["prepare", "emb.npy", "x", "--level", "F32"], 1, "Invalid level 'F32'. Must be f8, f16, f32, or f64"),
    (["prepare", "nanemb.npy", "x"], 1, "Too many invalid values: 100/100 (100.0%)"),
    (["prepare", "text.npy", "x"], 1, "text.npy: not a .npy file"),
    (["query", "base_f32.bin", "q8.npy", "-k", "1"], 1, "Query dimensions 8 != index dimensions 16"),
    (["query", "base_f32.bin", "q8one.npy", "-k", "1"], 1, "Query dimension 8 != index dimension 16"),
    (["query", "base_f32.bin", "nanq.npy", "-k", "1"], 1, "Query vector contém valores não finitos"),
    (["query", "base_f32.bin", "q3.npy", "-k", "-1"], 2, "argument -k: must be 0 or more, got -1"),
    (["query", "base_f32.bin", "missing.npy", "-k", "1"], 1, "missing.npy: No such file or directory"),
    (["query", "base_f32.bin", "many.npy", "-k", "1"], 2, "pass --out PREFIX"),
    (["query", "base_f32.bin", "q3.npy", "-k", "x"], 2, "invalid int value"),
    (["groundtruth", "base_f32.bin", "q3.npy", "-k", "1", "--out", "gt.txt"], 2, "gt.txt: the output name must end"),
    (["groundtruth", "base_f32.bin", "q3.npy", "-k", "1", "--out", "g.bin", "--allow", "badallow.npy"], 1,
     f"badallow.npy: allow row number {ROWS} is out of range for an index of {ROWS} rows"),
    (["query", "base_f32.bin", "q3.npy", "-k", "1", "--allow", "shortmask.npy"], 1,
     f"shortmask.npy: allow mask has 5 entries but the index has {ROWS} rows"),
    (["query", "base_f32.bin", "q1.npy", "-k", "1", "--allow", "q3.npy"], 1, "q3.npy: allow must be 1-D"),
    (["query", "base_f32.bin", "q3.npy", "--threshold", "nan"], 1, "q3.npy: threshold is NaN"),
    (["query", "base_f32.bin", "q3.npy", "-k", "1", "--threshold", "1"], 2, "not allowed with"),
    (["groundtruth", "base_f32.bin", "q3.npy", "-k", "1", "--out", "g.bin", "--metric", "l2"], 2, "fixes its metric"),
    (["groundtruth", "base_f32.bin", "q3.npy", "-k", "1", "--threshold", "1", "--out", "g.bin"], 2, "not allowed with"),
    (["groundtruth", "base_f32.bin", "q8.npy", "-k", "1", "--out", "g.bin"], 1, "Query dimensions 8 != index"),
    (["groundtruth", "text.npy", "q3.npy", "-k", "1", "--out", "g.bin"], 1, "text.npy: not a .npy file"),
    (["groundtruth", "short.fbin", "q3.npy", "-k", "1", "--out", "g.bin"], 1, "short.fbin: 5 bytes, too short"),
])
def test_bad_input_gives_the_message_and_a_status(files, args, status, message):
    proc = cli(*args, cwd=files[0])
    assert proc.returncode == status, proc.stderr
    assert message in proc.stderr



@pytest.mark.parametrize("bad_rows, trailing, unit", [
    ({}, b"", "yes"),
    ({1: 0.0}, b"", "yes, except 1 all-zero rows"),
    ({1: 0.0, 2: np.nan, 3: 2.0}, b"xyz", "no (1 of 4 rows are not unit length, 1 hold NaN or infinity, 1 are all zero)"),
])
def test_info_reports_rows_and_size(tmp_path, bad_rows, trailing, unit):
    matrix = np.eye(4, 3, dtype=np.float32)
    matrix[3] = [0.6, 0.8, 0.0]
    for row, value in bad_rows.items():
        matrix[row] = value
    path = tmp_path / "hand.bin"
    path.write_bytes(np.array([3, 4, 1], "<u4").tobytes() + matrix.astype("<f4").tobytes() + trailing)
    info = json.loads(cli("info", path, "--json", cwd=tmp_path).stdout)
    assert (info["unit_rows"], info["file_size"], info["rows"], info["dims"]) == (unit, 60 + len(trailing), 4, 3)
    text = cli("info", path, cwd=tmp_path).stdout
    assert f"{len(trailing)} bytes after the matrix" in text if trailing else "after the matrix" not in text


@pytest.mark.parametrize("make, note", [
    (lambda a: a.astype(np.float64), "float64 converted to C-ordered float32"),
    (lambda a: np.asfortranarray(a), "Fortran-ordered float32 converted"),
    (lambda a: np.asfortranarray(a.astype(np.float64)), "Fortran-ordered float64 converted"),
    (lambda a: a.astype(">f4"), ">f4 converted"),
    (lambda a: np.rint(a * 100).astype(np.int16), "int16 converted"),
])
def test_float64_fortran_and_integer_inputs_are_converted(files, tmp_path, make, note):
    d, emb, path = files
    source = make(emb)
    np.save(tmp_path / "in.npy", source)
    np.save(tmp_path / "q.npy", make(emb[[5, 50, 250]]))
    exact = np.ascontiguousarray(source, dtype=np.float32)
    prepared = cli("prepare", tmp_path / "in.npy", "conv", "--output-dir", tmp_path, cwd=tmp_path)
    assert prepared.returncode == 0, prepared.stderr
    assert prepared.stderr.count("\n") == 1 and note in prepared.stderr
    same = rivezor.py_prepare_bin_from_embeddings(exact, DIMS, ROWS, "ref", "f32", output_dir=str(tmp_path))
    assert pathlib.Path(prepared.stdout.strip()).read_bytes() == pathlib.Path(same).read_bytes()
    queried = cli("query", path, tmp_path / "q.npy", "-k", 3, "--out", tmp_path / "res", cwd=tmp_path)
    assert queried.returncode == 0 and note in queried.stderr, queried.stderr
    want = rivezor.PySearchEngine(path, False).query_batch_arrays(exact[[5, 50, 250]], 3)
    np.testing.assert_array_equal(np.load(tmp_path / "res.indices.npy"), want["indices"])


@pytest.fixture
def small_disk(tmp_path):
    """A 100 KiB file system of its own (a tmpfs: mounting needs root)."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100k", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here (needs root)")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=True)


# Plain writes without any reservation, as on file systems that cannot reserve space.
NO_FALLOCATE = """
import errno, os, sys
def refuse(*args):
    raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
os.posix_fallocate = refuse
from rivezor_cli.cli import main
raise SystemExit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("reserve", [True, False], ids=["reserved", "plain-writes"])
def test_a_full_disk_is_a_message_and_keeps_the_previous_pair(files, small_disk, reserve):
    # 2100 x 5 hits: 84 KiB of indices fit, the 42 KiB of scores beside them do not.
    d, _, path = files
    prefix = small_disk / "res"
    assert cli("query", path, d / "q3.npy", "-k", 2, "--out", prefix, cwd=d).returncode == 0
    before = {name: (small_disk / name).read_bytes() for name in os.listdir(small_disk)}
    args = ["query", path, d / "many.npy", "-k", 5, "--out", prefix]
    proc = cli(*args, cwd=d) if reserve else subprocess.run(
        [sys.executable, "-c", NO_FALLOCATE, *map(str, args)], cwd=d, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, (proc.returncode, proc.stderr)  # not a signal
    assert proc.stderr.startswith(f"rivezor query: error: {prefix}.") and "No space left on device" in proc.stderr
    assert {name: (small_disk / name).read_bytes() for name in os.listdir(small_disk)} == before
    assert check_pair(f"{prefix}.results.json") == (f"{prefix}.indices.npy", f"{prefix}.scores.npy")


def test_result_pairs_are_checkable_and_planted_links_are_not_followed(files, tmp_path):
    d, _, path = files
    victim = tmp_path / "victim"
    victim.write_text("precious")
    for name in ("res.indices.npy.tmp", "res.scores.npy.tmp", ".res.indices.npy.tmp"):
        (tmp_path / name).symlink_to(victim)
    assert cli("query", path, d / "many.npy", "-k", 4, "--out", tmp_path / "res", cwd=d).returncode == 0
    assert victim.read_text() == "precious"
    pair = check_pair(str(tmp_path / "res.results.json"))
    assert pair == (str(tmp_path / "res.indices.npy"), str(tmp_path / "res.scores.npy"))
    assert not any(map(os.path.islink, pair)) and np.load(pair[0]).shape == (2100, 4)
    assert sorted(os.listdir(tmp_path)) == sorted(["victim", "res.indices.npy.tmp", "res.scores.npy.tmp",
                                                   ".res.indices.npy.tmp", "res.indices.npy", "res.scores.npy",
                                                   "res.results.json"])
    # A newer indices file beside the older scores, as a commit cut short between its renames leaves them.
    assert cli("query", path, d / "q3.npy", "-k", 4, "--out", tmp_path / "new", cwd=d).returncode == 0
    os.replace(tmp_path / "new.indices.npy", pair[0])
    with pytest.raises(ValueError, match=r"res.indices.npy: .* the pair was not committed together"):
        check_pair(str(tmp_path / "res.results.json"))


@pytest.mark.parametrize("suffix, values, bad", [
    (".fbin", np.float32([[1.5, -2.25, np.nan], [0, 3e38, -0.0]]), np.float64([[1e-50, 0, 0]])),
    (".u8bin", np.uint8([[0, 255, 7], [1, 2, 3]]), np.int16([[256, 0, 0]])),
    (".i8bin", np.int8([[-128, 127, 0], [5, -5, 9]]), np.float32([[0.5, 0, 0]])),
])
def test_vector_files_round_trip(tmp_path, suffix, values, bad):
    path = str(tmp_path / f"v{suffix}")
    bigann.write_vectors(path, values)
    assert os.path.getsize(path) == 8 + values.size * values.itemsize
    back = bigann.open_vectors(path)
    assert back.dtype == values.dtype and back.shape == values.shape
    np.testing.assert_array_equal(back.view(np.uint8), values.view(np.uint8))
    with pytest.raises(ValueError, match="cannot store exactly"):
        bigann.write_vectors(path, bad)
    assert os.listdir(tmp_path) == [f"v{suffix}"] and os.path.getsize(path) == 8 + values.size * values.itemsize
    with open(path, "r+b") as f:
        f.truncate(8 + 5 * values.itemsize)
    with pytest.raises(ValueError, match=r"header describes a 2 x 3"):
        bigann.open_vectors(path)


GT_CASES = [  # base file, metric, what (-k K or --threshold T), allow-set, output
    ("base_f32.bin", None, ["-k", 7], None, "gt.bin"),
    ("emb.npy", "euclidean", ["-k", 5], None, "gt.npy"),
    ("emb.fbin", "l2", ["-k", ROWS + 5], np.arange(ROWS) % 3 == 0, "gt.bin"),  # padded answers
    ("small.u8bin", "dot", ["-k", 3], np.array([299, 0, 7, 7], np.int16), "gt.npy"),
    ("base_f32.bin", None, ["--threshold", 4.0], None, "gt.bin"),
    ("emb.fbin", "euclidean", ["--threshold", 20.0], np.array([5, 1, 2, 250]), "gt.npy"),
]


def read_back(out, ranged):
    if out.suffix == ".npy":
        names = ["lims", "indices", "scores"] if ranged else ["indices", "scores"]
        return [np.load(out.with_suffix(f".{name}.npy")) for name in names]
    with open(out, "rb") as f:
        n, width = np.fromfile(f, dtype="<i4", count=2)
        if ranged:  # width is the total number of hits
            lims = np.concatenate([[0], np.cumsum(np.fromfile(f, dtype="<i4", count=n))])
            return lims, np.fromfile(f, dtype="<i4", count=width), np.fromfile(f, dtype="<f4", count=width)
        ids = np.fromfile(f, dtype="<i4", count=n * width).reshape(n, width)
        return ids, np.fromfile(f, dtype="<f4", count=n * width).reshape(n, width)


@pytest.mark.parametrize("base, metric, what, allow, out", GT_CASES)
def test_groundtruth_files_read_back_as_the_library_answers(files, tmp_path, base, metric, what, allow, out):
    d, emb, path = files
    bigann.write_vectors(str(d / "emb.fbin"), emb)
    small = np.random.default_rng(3).integers(0, 256, (ROWS, DIMS)).astype(np.uint8)
    bigann.write_vectors(str(d / "small.u8bin"), small)
    bigann.write_vectors(str(d / "many.fbin"), np.load(d / "many.npy"))
    args = ["groundtruth", d / base, d / "many.fbin", *what, "--out", tmp_path / out, "--progress"]
    if allow is not None:
        np.save(d / "allow.npy", allow)
        args += ["--allow", d / "allow.npy"]
    proc = cli(*args, *(["--metric", metric] if metric else []), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "2100/2100" in proc.stderr
    X = small.astype(np.float32) if base == "small.u8bin" else emb
    index = path if base.endswith(".bin") else rivezor.py_prepare_bin_from_embeddings(
        X, DIMS, ROWS, "ref", "f32", metric=metric, output_dir=str(tmp_path / "ref"))
    engine, Q = rivezor.PySearchEngine(index, False), np.load(d / "many.npy")
    got = read_back(tmp_path / out, what[0] == "--threshold")
    if what[0] == "--threshold":
        ref = engine.query_batch_range_arrays(Q, what[1], allow)
        assert 0 < ref["lims"][-1] < len(Q) * ROWS
        want = [ref["lims"], ref["indices"], ref["scores"]]
    else:
        ref = engine.query_batch_filtered_arrays(Q, what[1], np.ones(ROWS, bool) if allow is None else allow)
        if out.endswith(".bin"):  # int32 ids, -1 where an answer is short
            ref["indices"] = np.where(np.isfinite(ref["scores"]), ref["indices"].astype(np.int64), -1)
        want = [ref["indices"], ref["scores"]]
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_array_equal(g.view(np.uint32) if g.dtype == np.float32 else g,
                                      w.view(np.uint32) if w.dtype == np.float32 else w)
    record = json.loads((tmp_path / "gt.json").read_text())
    blake3 = pytest.importorskip("blake3")
    assert record["base"]["blake3"] == blake3.blake3((d / base).read_bytes()).hexdigest()
    assert record["queries"]["blake3"] == blake3.blake3((d / "many.fbin").read_bytes()).hexdigest()
    assert (record["metric"], record["version"]) == (ref["metric"], metadata.version("rivezor"))
    assert record["k" if what[0] == "-k" else "threshold"] == what[1]
    made = ["gt.json", *record["files"], *(["ref"] if "ref" in str(index) else [])]
    assert sorted(os.listdir(tmp_path)) == sorted(made)


def test_failed_groundtruth_leaves_no_files(files, tmp_path):
    d, _, _ = files
    np.save(tmp_path / "old.indices.npy", np.arange(3))
    proc = cli("groundtruth", d / "emb.npy", d / "badlate.npy", "-k", 3, "--out", tmp_path / "old.npy", cwd=d)
    assert proc.returncode == 1 and "badlate.npy" in proc.stderr and "não finitos" in proc.stderr
    assert os.listdir(tmp_path) == ["old.indices.npy"]  # no temporary index, no half file
    np.testing.assert_array_equal(np.load(tmp_path / "old.indices.npy"), np.arange(3))
