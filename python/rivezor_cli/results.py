# Result files on disk: .npy arrays (and other files) written into exclusive temporaries and
# committed together with a small record, written last, of their names, sizes and SHA-256 digests.
from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import os
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

RECORD_FORMAT = "rivezor-results"
RECORD_VERSION = 1

Consumer = Callable[[int, npt.NDArray[np.uint64], npt.NDArray[np.float32]], None]
_DTYPES: tuple[np.dtype[Any], np.dtype[Any]] = (np.dtype("<u8"), np.dtype("<f4"))
_ROLES = ("indices", "scores")


def _failure(path: str, err: OSError) -> ValueError:
    return ValueError(f"{path}: {err.strerror or err}")


def _umask() -> int:
    # Read, not set and restored: os.umask would change it for every thread meanwhile.
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


def _sync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Temp:
    """One temporary file beside its target, created exclusively under an unpredictable name
    (a link planted anywhere near is never followed), written front to back, or at given
    places (its digest is then taken from the finished file)."""

    def __init__(self, target: str) -> None:
        self.target = target
        directory, base = os.path.split(os.path.abspath(target))
        try:
            fd, self.path = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        except OSError as err:
            raise _failure(target, err) from None
        os.fchmod(fd, 0o666 & ~_umask())  # as an ordinary open would leave it, not mkstemp's 0600
        self.file: BinaryIO | None = os.fdopen(fd, "w+b")
        self.digest = hashlib.sha256()
        self.size = 0
        self._positional = False

    def reserve(self, length: int) -> None:
        # Claims the blocks now, so a full disk fails before any search; file systems that cannot
        # reserve still fail cleanly on write.
        assert self.file is not None
        try:
            os.posix_fallocate(self.file.fileno(), 0, length)
        except OSError as err:
            if err.errno not in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
                raise _failure(self.target, err) from None

    def write(self, data: bytes | memoryview) -> None:
        assert self.file is not None
        try:
            self.file.write(data)
        except OSError as err:
            raise _failure(self.target, err) from None
        self.digest.update(data)
        self.size += len(data)

    def pwrite(self, data: bytes | memoryview, offset: int) -> None:
        assert self.file is not None
        view = memoryview(data)
        self.size = max(self.size, offset + len(view))
        self._positional = True
        try:
            self.file.flush()
            while view:
                done = os.pwrite(self.file.fileno(), view, offset)
                view, offset = view[done:], offset + done
        except OSError as err:
            raise _failure(self.target, err) from None

    def chunks(self, size: int = 16 << 20) -> Iterator[bytes]:
        """What the file holds so far, read back in pieces."""
        assert self.file is not None
        self.file.flush()
        offset = 0
        while chunk := os.pread(self.file.fileno(), size, offset):
            offset += len(chunk)
            yield chunk

    def finish(self) -> None:
        assert self.file is not None
        try:
            self.file.flush()
            os.ftruncate(self.file.fileno(), self.size)  # drops a reservation the data did not fill
            os.fsync(self.file.fileno())
            if self._positional:
                self.digest = hashlib.sha256()
                for chunk in self.chunks():
                    self.digest.update(chunk)
            self.file.close()
        except OSError as err:
            raise _failure(self.target, err) from None
        self.file = None

    def discard(self) -> None:
        if self.file is not None:
            with contextlib.suppress(OSError):
                self.file.close()
            self.file = None
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


class ResultFiles:
    """Writes an (indices uint64, scores float32) pair of .npy files row slice by row slice, in
    order, into temporaries beside the targets; `commit` renames both, then the record."""

    def __init__(self, indices_path: str, scores_path: str, record_path: str) -> None:
        self.paths = (indices_path, scores_path)
        self.record_path = record_path
        self._temps: list[Temp] = []
        self._rows = 0

    def start(self, shape: tuple[int, ...]) -> Consumer:
        for path, dtype in zip(self.paths, _DTYPES):
            temp = Temp(path)
            self._temps.append(temp)
            header = npy_header(dtype, shape)
            temp.reserve(len(header) + int(np.prod(shape, dtype=np.int64)) * dtype.itemsize)
            temp.write(header)

        def consume(start: int, indices: npt.NDArray[np.uint64], scores: npt.NDArray[np.float32]) -> None:
            if start != self._rows:
                raise ValueError(f"{self.paths[0]}: rows must arrive in order, got {start} after {self._rows}")
            for temp, array, dtype in zip(self._temps, (indices, scores), _DTYPES):
                temp.write(np.ascontiguousarray(array, dtype=dtype).reshape(-1).view(np.uint8).data)
            self._rows += len(indices)

        return consume

    def commit(self) -> None:
        commit_together(self._temps, _ROLES, self.record_path, {})
        self._temps.clear()

    def discard(self) -> None:
        for temp in self._temps:
            temp.discard()
        self._temps.clear()


def commit_together(temps: Sequence[Temp], roles: Sequence[str], record_path: str, fields: dict[str, Any]) -> None:
    """Finishes the temporaries and renames them onto their targets, then the record: `fields`
    and, under each role, the file's name, size and SHA-256 digest. The record is complete on
    disk before any rename, so a reader finds the old record (which no longer matches) or the
    new one, and never a set that passes the check mixed. The temporaries are the caller's to
    discard if this fails."""
    for temp in temps:
        temp.finish()
    record = {"format": RECORD_FORMAT, "version": RECORD_VERSION, **fields,
              **{role: {"file": os.path.basename(t.target), "bytes": t.size, "sha256": t.digest.hexdigest()}
                 for role, t in zip(roles, temps)}}
    record_temp = Temp(record_path)
    try:
        record_temp.write((json.dumps(record, indent=1) + "\n").encode())
        record_temp.finish()
        for temp in [*temps[:len(roles)], record_temp]:
            try:
                os.replace(temp.path, temp.target)
            except OSError as err:
                raise _failure(temp.target, err) from None
    except BaseException:
        record_temp.discard()
        raise
    with contextlib.suppress(OSError):
        _sync_directory(os.path.dirname(os.path.abspath(record_path)))


# Every .npy written here has a header of this many bytes, so the data's place is known before
# the shape is (a range answer's length is known only at the end).
NPY_HEADER_BYTES = 128


def npy_header(dtype: np.dtype[Any], shape: tuple[int, ...]) -> bytes:
    text = repr({"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape})
    room = NPY_HEADER_BYTES - 10 - 1
    if len(text) > room:
        raise ValueError(f"shape {shape} too long for a .npy header")
    return b"\x93NUMPY\x01\x00" + np.uint16(room + 1).tobytes() + (text.ljust(room) + "\n").encode("latin1")


class NpyWriter:
    """A .npy file filled in blocks along its first axis: `write` at a row number, or `append`
    when the length is known only at `finish`."""

    def __init__(self, temp: Temp, dtype: npt.DTypeLike, row_shape: tuple[int, ...] = ()) -> None:
        self._temp, self._dtype, self._row_shape = temp, np.dtype(dtype).newbyteorder("<"), row_shape
        self._row_bytes = self._dtype.itemsize * int(np.prod(row_shape, dtype=np.int64))
        self.rows = 0

    def write(self, start: int, block: npt.NDArray[Any]) -> None:
        data = np.ascontiguousarray(block, dtype=self._dtype)
        self._temp.pwrite(data.tobytes(), NPY_HEADER_BYTES + start * self._row_bytes)
        self.rows = max(self.rows, start + len(data))

    def append(self, block: npt.NDArray[Any]) -> None:
        self.write(self.rows, block)

    def finish(self, rows: int | None = None) -> None:
        rows = self.rows if rows is None else rows
        self._temp.pwrite(npy_header(self._dtype, (rows, *self._row_shape)), 0)
        self._temp.size = NPY_HEADER_BYTES + rows * self._row_bytes


def write_pair(indices: npt.NDArray[np.uint64], scores: npt.NDArray[np.float32], indices_path: str,
               scores_path: str, record_path: str) -> None:
    """Both arrays at once, committed together as `ResultFiles` does."""
    files = ResultFiles(indices_path, scores_path, record_path)
    try:
        files.start(indices.shape)(0, indices, scores)
        files.commit()
    finally:
        files.discard()


def check_pair(record_path: str) -> tuple[str, str]:
    """The paths of the pair the record names, once both files have its sizes and digests;
    otherwise a ValueError naming the file that differs (a pair interrupted mid-commit)."""
    try:
        with open(record_path, "rb") as f:
            record = json.loads(f.read().decode("utf-8"))
        if record.get("format") != RECORD_FORMAT:
            raise ValueError("not a result record")
        entries = [(record[role]["file"], int(record[role]["bytes"]), str(record[role]["sha256"])) for role in _ROLES]
    except OSError as err:
        raise _failure(record_path, err) from None
    except (ValueError, KeyError, TypeError, AttributeError, RecursionError) as err:
        raise ValueError(f"{record_path}: not a result record ({err})") from None
    directory = os.path.dirname(os.path.abspath(record_path))
    paths = []
    for name, size, digest in entries:
        path = os.path.join(directory, os.path.basename(name))
        actual = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    actual.update(block)
                length = f.tell()
        except OSError as err:
            raise _failure(path, err) from None
        if length != size or actual.hexdigest() != digest:
            raise ValueError(f"{path}: {length} bytes with SHA-256 {actual.hexdigest()}, the record {record_path} "
                             f"says {size} bytes with {digest}: the pair was not committed together")
        paths.append(path)
    return paths[0], paths[1]
