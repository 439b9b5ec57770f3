# The binary formats of the public ANN benchmarks: vectors (.fbin, .u8bin, .i8bin), top-k ground
# truth (.bin) and range ground truth; readers map the file, writers take the rows in blocks.
from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Iterator
from typing import Any, BinaryIO, Protocol

import numpy as np
import numpy.typing as npt

# Element type of each vector format; all are little-endian, after an int32 count and an int32 dims.
VECTOR_DTYPES: dict[str, np.dtype[Any]] = {".fbin": np.dtype("<f4"), ".u8bin": np.dtype("u1"),
                                            ".i8bin": np.dtype("i1")}
HEADER = np.dtype("<i4")
INT32_MAX = 2**31 - 1
# Padding of an answer with fewer hits than its width: id -1 in the benchmark files (int32), the
# largest uint64 in .npy files, the distance NaN in both.
MISSING_ID = -1

_BLOCK_BYTES = 16 << 20


def vector_suffix(path: str) -> str | None:
    suffix = os.path.splitext(path)[1].lower()
    return suffix if suffix in VECTOR_DTYPES else None


def _header(f: BinaryIO, path: str, what: str) -> tuple[int, int]:
    raw = f.read(8)
    if len(raw) != 8:
        raise ValueError(f"{path}: {len(raw)} bytes, too short for the 8-byte header of a {what} file")
    first, second = (int(v) for v in np.frombuffer(raw, dtype=HEADER))
    if first < 0 or second < 0:
        raise ValueError(f"{path}: negative count {first} or width {second} in the header")
    return first, second


def _check_size(path: str, expected: int, what: str) -> None:
    actual = os.stat(path).st_size
    if actual != expected:
        raise ValueError(f"{path}: {actual} bytes, but its header describes a {what} of {expected} bytes")


def open_vectors(path: str) -> npt.NDArray[Any]:
    """Maps a .fbin / .u8bin / .i8bin file as a read-only (rows, dims) array of its own type."""
    suffix = vector_suffix(path)
    if suffix is None:
        raise ValueError(f"{path}: not a vector file (.fbin, .u8bin or .i8bin)")
    dtype = VECTOR_DTYPES[suffix]
    try:
        with open(path, "rb") as f:
            rows, dims = _header(f, path, suffix)
        _check_size(path, 8 + rows * dims * dtype.itemsize, f"{rows} x {dims} {suffix} file")
    except OSError as err:
        raise ValueError(f"{path}: {err.strerror or err}") from None
    if rows * dims == 0:
        return np.zeros((rows, dims), dtype=dtype)
    mapped: npt.NDArray[Any] = np.memmap(path, dtype=dtype, mode="r", offset=8, shape=(rows, dims))
    return mapped


def float32_blocks(matrix: npt.NDArray[Any], rows_per_block: int) -> Iterator[tuple[int, npt.NDArray[np.float32]]]:
    """Row blocks as C-contiguous float32, numbered by their first row. 8-bit values convert
    exactly; float32 blocks of a C-ordered array are passed through without a copy."""
    for start in range(0, matrix.shape[0], rows_per_block):
        yield start, np.ascontiguousarray(matrix[start:start + rows_per_block], dtype=np.float32)


def write_vectors(path: str, matrix: npt.NDArray[Any]) -> None:
    """Writes a 2-D array as a vector file of the type the suffix names, a block of rows at a time,
    through a temporary renamed into place. Values must be representable exactly (integers in
    range for the 8-bit formats)."""
    suffix = vector_suffix(path)
    if suffix is None or matrix.ndim != 2:
        raise ValueError(f"{path}: expected a .fbin, .u8bin or .i8bin name and a 2-D array, got {matrix.shape}")
    dtype = VECTOR_DTYPES[suffix]
    rows, dims = matrix.shape
    if rows > INT32_MAX or dims > INT32_MAX:
        raise ValueError(f"{path}: {rows} x {dims} does not fit the format's int32 header")
    step = max(1, _BLOCK_BYTES // max(1, 4 * dims))
    fd, temp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp",
                                dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(np.array([rows, dims], dtype=HEADER).tobytes())
            for start in range(0, rows, step):
                block = np.asarray(matrix[start:start + step])
                converted = block.astype(dtype)
                if not np.array_equal(converted, block, equal_nan=dtype.kind == "f"):
                    raise ValueError(f"{path}: rows {start}.. hold values that {suffix} cannot store exactly")
                f.write(np.ascontiguousarray(converted).tobytes())
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temp)
        raise


def read_ground_truth(path: str) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    """Maps a top-k ground-truth file: (count, k) int32 ids and (count, k) float32 distances."""
    try:
        with open(path, "rb") as f:
            count, k = _header(f, path, "ground-truth")
        _check_size(path, 8 + 8 * count * k, f"{count} x {k} ground truth")
    except OSError as err:
        raise ValueError(f"{path}: {err.strerror or err}") from None
    if count * k == 0:
        return np.zeros((count, k), dtype=np.int32), np.zeros((count, k), dtype=np.float32)
    ids = np.memmap(path, dtype="<i4", mode="r", offset=8, shape=(count, k))
    dists = np.memmap(path, dtype="<f4", mode="r", offset=8 + 4 * count * k, shape=(count, k))
    return ids, dists


def read_range_ground_truth(path: str) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.int32],
                                                 npt.NDArray[np.float32]]:
    """Reads a range ground-truth file: FAISS-style lims (count + 1 offsets), then ids and distances."""
    try:
        with open(path, "rb") as f:
            count, total = _header(f, path, "range ground-truth")
            _check_size(path, 8 + 4 * count + 8 * total, f"range ground truth of {count} queries and {total} hits")
            sizes = np.frombuffer(f.read(4 * count), dtype="<i4")
    except OSError as err:
        raise ValueError(f"{path}: {err.strerror or err}") from None
    lims = np.zeros(count + 1, dtype=np.uint64)
    np.cumsum(sizes, out=lims[1:])
    if int(lims[-1]) != total or (sizes < 0).any():
        raise ValueError(f"{path}: the per-query counts add up to {int(lims[-1])}, the header says {total}")
    if total == 0:
        return lims, np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.float32)
    ids = np.memmap(path, dtype="<i4", mode="r", offset=8 + 4 * count, shape=(total,))
    dists = np.memmap(path, dtype="<f4", mode="r", offset=8 + 4 * count + 4 * total, shape=(total,))
    return lims, ids, dists


def _int32_ids(path: str, indices: npt.NDArray[np.uint64], scores: npt.NDArray[np.float32]) -> npt.NDArray[Any]:
    present = np.isfinite(scores)
    if indices[present].size and int(indices[present].max()) > INT32_MAX:
        raise ValueError(f"{path}: row {int(indices[present].max())} does not fit the format's int32 ids")
    return np.where(present, indices.astype(np.int64), MISSING_ID).astype("<i4")


class Output(Protocol):
    """A file being written: in order, at given places, and read back."""

    def write(self, data: bytes | memoryview) -> None: ...

    def pwrite(self, data: bytes | memoryview, offset: int) -> None: ...

    def chunks(self) -> Iterator[bytes]: ...


class GroundTruthWriter:
    """Fills a top-k ground-truth file in blocks of queries, each written at its place: the ids of
    every query come first in the file, then every distance, so blocks go to two regions."""

    def __init__(self, out: Output, path: str, count: int, k: int) -> None:
        if count > INT32_MAX or k > INT32_MAX:
            raise ValueError(f"{path}: {count} queries x {k} do not fit the format's int32 header")
        self._out, self._path, self._count, self._k = out, path, count, k
        out.pwrite(np.array([count, k], dtype=HEADER).tobytes(), 0)
        out.pwrite(b"", 8 + 8 * count * k)  # the full length, even with no query

    def write(self, start: int, indices: npt.NDArray[np.uint64], scores: npt.NDArray[np.float32]) -> None:
        self._out.pwrite(_int32_ids(self._path, indices, scores).tobytes(), 8 + 4 * start * self._k)
        self._out.pwrite(scores.astype("<f4").tobytes(), 8 + 4 * (self._count + start) * self._k)


class RangeWriter:
    """Writes a range ground-truth file (int32 count, int32 total, int32 hits per query, int32 ids,
    float32 distances) from blocks in query order. The distances wait in a second file until the
    total is known, so memory holds one block whatever the answer's size."""

    def __init__(self, out: Output, spill: Output, path: str, count: int) -> None:
        if count > INT32_MAX:
            raise ValueError(f"{path}: {count} queries do not fit the format's int32 header")
        self._out, self._spill, self._path, self._count = out, spill, path, count
        self._total = 0

    def write(self, start: int, lims: npt.NDArray[np.uint64], indices: npt.NDArray[np.uint64],
              scores: npt.NDArray[np.float32]) -> None:
        sizes = np.diff(lims.astype(np.int64)).astype("<i4")
        self._out.pwrite(sizes.tobytes(), 8 + 4 * start)
        if self._total + len(indices) > INT32_MAX:
            raise ValueError(f"{self._path}: more than {INT32_MAX} hits do not fit the format's int32 total")
        self._out.pwrite(_int32_ids(self._path, indices, scores).tobytes(), 8 + 4 * (self._count + self._total))
        self._total += len(indices)
        self._spill.write(scores.astype("<f4").tobytes())

    def finish(self) -> None:
        offset = 8 + 4 * (self._count + self._total)
        for chunk in self._spill.chunks():
            self._out.pwrite(chunk, offset)
            offset += len(chunk)
        self._out.pwrite(np.array([self._count, self._total], dtype=HEADER).tobytes(), 0)
