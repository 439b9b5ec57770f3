# Answers a file of queries against one index: hit lists in memory for a table, or straight
# into PREFIX.indices.npy and PREFIX.scores.npy, the queries going to the engine in slices.
from __future__ import annotations

import tokenize
from collections.abc import Callable, Iterator
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

import rivezor
from rivezor_cli.index_report import naming
from rivezor_cli.progress import Progress
from rivezor_cli.results import Consumer, ResultFiles

_NPY_MAGIC = b"\x93NUMPY"

# Queries per engine call: large enough for the batch paths to block their work, small
# enough for the progress bar to move and for one slice's results to stay small.
SLICE_QUERIES = 1024

# Conversions to float32 go in row slices of about this many bytes, so their checks never
# hold more than one slice of temporaries beside the converted copy.
_CONVERT_SLICE_BYTES = 16 << 20

_R = TypeVar("_R")
RangeConsumer = Callable[[int, npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.float32]], None]


def load_npy(path: str) -> npt.NDArray[Any]:
    """Memory-maps one .npy array; anything else is a ValueError naming the file."""
    try:
        with open(path, "rb") as f:
            magic = f.read(len(_NPY_MAGIC))
        if magic != _NPY_MAGIC:
            raise ValueError(f"{path}: not a .npy file (written by numpy.save)")
        value: npt.NDArray[Any] = np.load(path, mmap_mode="r", allow_pickle=False)
    except OSError as err:
        raise ValueError(f"{path}: {err.strerror or err}") from None
    except (ValueError, EOFError) as err:
        raise naming(path, err) from None
    except (tokenize.TokenError, SyntaxError, RecursionError, OverflowError, MemoryError) as err:
        # numpy parses the header as Python text; a cut-off one fails in the tokenizer
        raise ValueError(f"{path}: the .npy header is cut off or malformed ({err.args[0] if err.args else err})") \
            from None
    return value


def _describe(array: npt.NDArray[Any]) -> str:
    order = "Fortran-ordered " if array.ndim > 1 and not array.flags.c_contiguous else ""
    return f"{order}{array.dtype.name}" if array.dtype.isnative else f"{order}{array.dtype.str}"


def as_float32(array: npt.NDArray[Any], path: str) -> tuple[npt.NDArray[Any], str | None]:
    """The array as C-ordered float32, and a line saying what was converted (None when nothing
    was). Values beyond float32's range, and integers without an exact float32 value, are a
    ValueError; other dtypes come back unchanged for the library to refuse in its own words."""
    if array.dtype == np.float32 and array.flags.c_contiguous:
        return array, None
    if array.dtype.kind not in "fiub" or array.ndim not in (1, 2):
        return array, None
    out = np.empty(array.shape, dtype=np.float32)
    source = array.reshape(1, -1) if array.ndim == 1 else array
    target = out.reshape(1, -1) if out.ndim == 1 else out
    step = max(1, _CONVERT_SLICE_BYTES // max(1, source.shape[1] * source.dtype.itemsize))
    for start in range(0, source.shape[0], step):
        part = np.asarray(source[start:start + step])
        converted = target[start:start + step]
        converted[...] = part
        if part.dtype.kind == "f":
            bad = np.isinf(converted) & np.isfinite(part)
            why = "is beyond float32's range"
        else:
            with np.errstate(invalid="ignore", over="ignore"):
                bad = converted.astype(part.dtype) != part
            why = "has no exact float32 value"
        if bad.any():
            row, col = (int(i) for i in np.argwhere(bad)[0])
            where = f"value {part[row, col].item()!r} at row {start + row}, column {col}" if array.ndim == 2 else \
                f"value {part[row, col].item()!r} at position {col}"
            raise ValueError(f"{path}: {_describe(array)} {where} {why}; not converted to float32")
    return out, f"{path}: {_describe(array)} converted to C-ordered float32"


def library(path: str, call: Callable[[], _R]) -> _R:
    try:
        return call()
    except (ValueError, TypeError, OverflowError) as err:
        raise naming(path, err) from None


def _slices(count: int) -> Iterator[tuple[int, int]]:
    for start in range(0, count, SLICE_QUERIES):
        yield start, min(start + SLICE_QUERIES, count)


def answer(engine: rivezor.PySearchEngine, queries: npt.NDArray[Any], k: int, queries_path: str,
           start_output: Callable[[tuple[int, ...]], Consumer], progress: Progress | None,
           allow: npt.NDArray[Any] | None = None) -> None:
    """Searches every query and hands each slice's hits to the consumer that ``start_output``
    makes once the result width is known (from the first answer, so the library judges k).

    A 1-D file is one query and gives 1-D results; a 2-D file gives one result row per query.
    With an allow-set, only those rows are searched; a batch's short answers are then padded
    (row 2**64-1, score NaN), as the library's filtered arrays are.
    """
    if queries.ndim != 2:
        # One query, or a shape the library refuses with its own message.
        one = library(queries_path, lambda: engine.query_exact_arrays(queries, k) if allow is None
                      else engine.query_filtered_arrays(queries, k, allow))
        start_output(one["indices"].shape)(0, one["indices"], one["scores"])
        if progress is not None:
            progress.advance(1)
        return
    count = queries.shape[0]
    consume: Consumer | None = None
    expected = 0
    for start, stop in _slices(max(count, 1)):
        # Row slices of a C-ordered array are contiguous already; this copies only other layouts.
        part = np.ascontiguousarray(queries[start:stop])
        got = library(queries_path, lambda: engine.query_batch_arrays(part, k) if allow is None
                      else engine.query_batch_filtered_arrays(part, k, allow))
        indices, scores = got["indices"], got["scores"]
        if consume is None:
            width = indices.shape[1] if count else 0
            consume = start_output((count, width))
            expected = width
        if count and indices.shape[1] != expected:
            raise ValueError(f"{queries_path}: queries {start}-{stop - 1} have {indices.shape[1]} hits each, the "
                             f"first ones {expected}: the index holds rows without a finite score; ask a smaller k")
        if count:
            consume(start, indices, scores)
        if progress is not None:
            progress.advance(stop - start)


def answer_range(engine: rivezor.PySearchEngine, queries: npt.NDArray[Any], threshold: float, queries_path: str,
                 write: RangeConsumer, progress: Progress | None, allow: npt.NDArray[Any] | None = None) -> None:
    """Every row within the threshold of every query, a slice at a time, as FAISS-style lims
    (local to the slice), rows and scores; a 1-D file is one query."""
    if queries.ndim != 2:
        one = library(queries_path, lambda: engine.query_range_arrays(queries, threshold, allow))
        write(0, np.array([0, len(one["indices"])], dtype=np.uint64), one["indices"], one["scores"])
        if progress is not None:
            progress.advance(1)
        return
    for start, stop in _slices(queries.shape[0]):
        part = np.ascontiguousarray(queries[start:stop])
        got = library(queries_path, lambda: engine.query_batch_range_arrays(part, threshold, allow))
        write(start, got["lims"], got["indices"], got["scores"])
        if progress is not None:
            progress.advance(stop - start)


def _table(rows: list[tuple[str, str, str, str]]) -> list[str]:
    rows = [("query", "rank", "row", "score"), *rows]
    widths = [max(len(r[c]) for r in rows) for c in range(4)]
    return ["  ".join(cell.rjust(w) for cell, w in zip(r, widths)) for r in rows]


class RangeTable:
    """Keeps a range search's hits in memory, for printing."""

    def __init__(self) -> None:
        self._rows: list[tuple[str, str, str, str]] = []

    def ranged(self, count: int) -> tuple[RangeConsumer, Callable[[], None]]:
        def write(start: int, lims: npt.NDArray[np.uint64], indices: npt.NDArray[np.uint64],
                  scores: npt.NDArray[np.float32]) -> None:
            for q in range(len(lims) - 1):
                for rank, hit in enumerate(range(int(lims[q]), int(lims[q + 1]))):
                    self._rows.append((str(start + q), str(rank + 1), str(int(indices[hit])),
                                       f"{float(scores[hit]):.6f}"))

        return write, lambda: None

    def commit(self, record: dict[str, Any]) -> None:
        pass

    def discard(self) -> None:
        pass

    def lines(self) -> list[str]:
        return _table(self._rows)


class TableOutput:
    """Keeps every hit in memory, for printing."""

    def __init__(self) -> None:
        self.indices: npt.NDArray[np.uint64] = np.zeros((0, 0), dtype=np.uint64)
        self.scores: npt.NDArray[np.float32] = np.zeros((0, 0), dtype=np.float32)

    def start(self, shape: tuple[int, ...]) -> Consumer:
        self.indices = np.zeros(shape, dtype=np.uint64)
        self.scores = np.zeros(shape, dtype=np.float32)

        def consume(start: int, indices: npt.NDArray[np.uint64], scores: npt.NDArray[np.float32]) -> None:
            self.indices[start:start + len(indices)] = indices
            self.scores[start:start + len(scores)] = scores

        return consume

    def commit(self) -> None:
        pass

    def discard(self) -> None:
        pass

    def lines(self) -> list[str]:
        rows = []
        indices = self.indices.reshape(1, -1) if self.indices.ndim == 1 else self.indices
        scores = self.scores.reshape(1, -1) if self.scores.ndim == 1 else self.scores
        for q in range(indices.shape[0]):
            for rank in range(indices.shape[1]):
                if np.isfinite(scores[q, rank]):  # NaN pads a filtered answer short of k
                    rows.append((str(q), str(rank + 1), str(int(indices[q, rank])), f"{float(scores[q, rank]):.6f}"))
        return _table(rows)


class FileOutput(ResultFiles):
    """PREFIX.indices.npy and PREFIX.scores.npy, committed together with PREFIX.results.json
    only when every query is answered, so a failed run leaves no file behind."""

    def __init__(self, prefix: str) -> None:
        super().__init__(prefix + ".indices.npy", prefix + ".scores.npy", prefix + ".results.json")

    def lines(self) -> list[str]:
        return list(self.paths)
