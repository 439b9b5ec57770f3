# Faults that used to kill the host process or hang it, each reproduced in a child interpreter:
# arrays changed by a later argument's conversion, index files cut short while they are read,
# and Ctrl-C during long searches and writes.
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import index_bytes, not_under_sanitizer

# An __index__ that changes the array after its dtype and dimensions were checked, then
# gives a valid count: the call must check the array again, not read four times its buffer.
CONVERSION_HOOK = """
import sys, numpy as np, rivezor
path, out_dir, change, call = sys.argv[1:5]
e = rivezor.PySearchEngine(path, False)

class Count:
    def __init__(self, array, value):
        self.array, self.value = array, value

    def __index__(self):
        if change == "dtype":
            self.array.dtype = np.int8  # the same bytes as four times the elements
        else:
            self.array.shape = (-1,) if self.array.ndim == 2 else (1, -1)
        return self.value

q = np.ones(16, np.float32)
Q = np.ones((3, 16), np.float32)
M = np.ones((4, 16), np.float32)
calls = {
    "query_exact": lambda: e.query_exact(q, Count(q, 2)),
    "query_exact_arrays": lambda: e.query_exact_arrays(q, Count(q, 2)),
    "query_exact_detailed": lambda: e.query_exact_detailed(q, Count(q, 2)),
    "query_batch": lambda: e.query_batch(Q, Count(Q, 2)),
    "query_batch_arrays": lambda: e.query_batch_arrays(Q, Count(Q, 2)),
    "query_batch_detailed": lambda: e.query_batch_detailed(Q, Count(Q, 2)),
    "query_exact_certified": lambda: e.query_exact_certified(q, 2, Count(q, 4)),
    "query_batch_exact_certified": lambda: e.query_batch_exact_certified(Q, 2, block_size=Count(Q, 4)),
    "compare": lambda: e.compare(q, 0, 1, 4, Count(q, 2)),
    "explain": lambda: e.explain(q, Count(q, 0), 4, 2),
    "query_filtered_arrays": lambda: e.query_filtered_arrays(q, Count(q, 2), np.arange(5)),
    "query_batch_filtered_arrays": lambda: e.query_batch_filtered_arrays(Q, Count(Q, 2), [np.arange(5)] * 3),
    "query_range_arrays": lambda: e.query_range_arrays(q, Count(q, 0)),
    "query_batch_range_arrays": lambda: e.query_batch_range_arrays(Q, Count(Q, 0), np.arange(5)),
    "prepare": lambda: rivezor.py_prepare_bin_from_embeddings(M, Count(M, 16), 4, "hooked", "f32",
                                                              output_dir=out_dir),
}
try:
    calls[call]()
    print("returned")
except TypeError as err:
    print("TypeError", str(err).replace(chr(10), " "))
"""

HOOKED_CALLS = ["query_exact", "query_exact_arrays", "query_exact_detailed", "query_batch", "query_batch_arrays",
                "query_batch_detailed", "query_exact_certified", "query_batch_exact_certified", "compare",
                "explain", "prepare", "query_filtered_arrays", "query_batch_filtered_arrays", "query_range_arrays",
                "query_batch_range_arrays"]


@pytest.mark.parametrize("change", ["dtype", "shape"])
@pytest.mark.parametrize("call", HOOKED_CALLS)
def test_array_changed_by_a_later_conversion_is_checked_again(tmp_path, rng, change, call):
    path = tmp_path / "small.bin"
    path.write_bytes(index_bytes(rng.standard_normal((40, 16)), 0))
    proc = subprocess.run([sys.executable, "-c", CONVERSION_HOOK, str(path), str(tmp_path), change, call],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr  # reading past the buffer ended in SIGSEGV
    name = "embeddings" if call == "prepare" else "queries" if "batch" in call else "query"
    if change == "dtype":
        expected = f"TypeError argument '{name}': type mismatch:  from=int8, to=float32"
    else:
        ndim = 2 if call == "prepare" or "batch" in call else 1
        expected = f"TypeError argument '{name}': dimensionality mismatch:  from={3 - ndim}, to={ndim}"
    assert proc.stdout.strip() == expected
    assert not list(tmp_path.glob("hooked*"))


ROWS, DIMS = 200_000, 64  # about 1 ms a query on two cores: a batch of a thousand runs for a second
BIG_ROWS = 600_000  # a certified query with k = rows takes more than a second

# Starts `call` on a big index, has another process act on it `delay` seconds later, and reports
# how the call ended and when; then answers a small query again to show the process is sound.
LONG_CALL = """
import signal, subprocess, sys, time, numpy as np, rivezor
# A runner that starts the suite in the background hands it SIGINT ignored, and Python then
# keeps it ignored: Ctrl-C must reach this process as it reaches an interactive one.
signal.signal(signal.SIGINT, signal.default_int_handler)
path, out_dir, call, action, delay, n = sys.argv[1:7]
delay, n = float(delay), int(n)
e = rivezor.PySearchEngine(path, False)
rng = np.random.default_rng(7)
Q = rng.standard_normal((n, e.dims()), dtype=np.float32)
X = np.ones((2_000_000, 64), np.float32) if call == "prepare" else None
reference = e.query_batch_arrays(Q[:4], 5)["indices"].tolist() if action == "interrupt" else None
calls = {
    "batch": lambda: e.query_batch_arrays(Q, 10),
    "batch_per_query": lambda: e.query_batch(Q, 10),
    "batch_filtered": lambda: e.query_batch_filtered_arrays(Q, 10, np.arange(0, e.rows(), 2)),
    "certified_batch": lambda: e.query_batch_exact_certified(Q, 10),
    "certified_single": lambda: e.query_exact_certified(Q[0], e.rows()),
    "prepare": lambda: rivezor.py_prepare_bin_from_embeddings(X, 64, len(X), "stopped", "f32", metric="cosine",
                                                              output_dir=out_dir),
}
act = (f"kill -INT {__import__('os').getpid()}" if action == "interrupt"
       else f"truncate -s 4096 {path}")
start = time.perf_counter()
helper = subprocess.Popen(["/bin/sh", "-c", f"sleep {delay}; {act}"])
try:
    calls[call]()
    print("returned", time.perf_counter() - start)
except (KeyboardInterrupt, ValueError) as err:
    print(type(err).__name__, time.perf_counter() - start, str(err))
helper.wait()
if reference is not None:
    print("next call", e.query_batch_arrays(Q[:4], 5)["indices"].tolist() == reference)
"""


@pytest.fixture(scope="module")
def big_index(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.bin"
    x = np.random.default_rng(3).standard_normal((BIG_ROWS, DIMS), dtype=np.float32)
    path.write_bytes(index_bytes(x, 0))
    return path


def run_long_call(path, out_dir, call, action, delay, n, env=None):
    proc = subprocess.run([sys.executable, "-c", LONG_CALL, str(path), str(out_dir), call, action, str(delay), str(n)],
                          capture_output=True, text=True, timeout=300, env={**os.environ, **(env or {})})
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    return proc.stdout.splitlines()


# Each call runs for a second or more uninterrupted: the fused row-blocked batch, the per-query batch, both
# certified forms, and the writer, which runs without the interpreter lock.
@not_under_sanitizer("timings")
@pytest.mark.parametrize("call, queries, env", [
    ("batch", 5000, None),
    ("batch_per_query", 5000, {"ZARIR_BATCH_MODE": "per_query"}),
    ("batch_filtered", 8000, None),
    ("certified_batch", 400, None),
    ("certified_single", 4, None),
    ("prepare", 4, None),
])
def test_ctrl_c_stops_long_calls_and_leaves_the_process_sound(big_index, tmp_path, call, queries, env):
    delay = 0.1
    old_index = tmp_path / "stopped_f32.bin"  # what an interrupted preparation must leave alone
    old_index.write_bytes(b"old")
    ended, next_call = run_long_call(big_index, tmp_path, call, "interrupt", delay, queries, env)
    kind, elapsed, *_ = ended.split(" ")
    assert kind == "KeyboardInterrupt", ended
    # Measured from when the signal was asked for, so the helper's own start-up counts too.
    assert delay <= float(elapsed) < delay + 0.35, ended
    assert next_call == "next call True"
    assert list(tmp_path.iterdir()) == [old_index]  # the writer removed its temporary file
    assert old_index.read_bytes() == b"old"


TRUNCATED_OPEN = """
import subprocess, sys, time, rivezor
path = sys.argv[1]
helper = subprocess.Popen(["/bin/sh", "-c", f"sleep 0.05; truncate -s 4096 {path}"])
start = time.perf_counter()
try:
    rivezor.PySearchEngine(path, False)
    print("opened", time.perf_counter() - start)
except ValueError as err:
    print("ValueError", time.perf_counter() - start, err)
helper.wait()
"""


@not_under_sanitizer("timings")
@pytest.mark.parametrize("call", ["batch", "batch_filtered", "certified_batch", "open"])
def test_file_cut_short_while_read_is_an_error_not_sigbus(tmp_path, call):
    path = tmp_path / "cut.bin"
    x = np.random.default_rng(3).standard_normal((ROWS, DIMS), dtype=np.float32)
    path.write_bytes(index_bytes(x, 0))
    message = (f"Index file {os.path.realpath(path)} was truncated or modified after it was opened; open it "
               "again to search its current contents")
    if call == "open":
        # A sparse file of 2 GiB: hashing it takes long enough to be cut short 50 ms in.
        with open(path, "r+b") as f:
            f.write(np.array([512, 2**20, 0], "<u4").tobytes())
            f.truncate(12 + 4 * 512 * 2**20)
        proc = subprocess.run([sys.executable, "-c", TRUNCATED_OPEN, str(path)], capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr  # exit 135 (SIGBUS) before
        kind, elapsed, text = proc.stdout.strip().split(" ", 2)
    else:
        delay = 0.1
        queries = {"batch": 3000, "batch_filtered": 5000}.get(call, 200)  # a second or more of work
        kind, elapsed, text = run_long_call(path, tmp_path, call, "truncate", delay, queries)[0].split(" ", 2)
        assert float(elapsed) > delay  # the search was under way when the file was cut
    assert (kind, text) == ("ValueError", message)
