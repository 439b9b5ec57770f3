# Ground truth written to disk in blocks of queries: the result files (a benchmark .bin or .npy
# arrays, by the name's extension), committed together, and the JSON record of their origin.
from __future__ import annotations

import os
from collections.abc import Callable
from importlib import metadata
from typing import Any

import numpy as np
import numpy.typing as npt

from rivezor_cli import bigann, results

# The engine's hit order, which the files keep.
TIE_RULE = "best score first; equal scores (the same float32 bits) by ascending row number"
SCORES = {"cosine": "cosine similarity, larger is closer", "dot": "inner product, larger is closer",
          "euclidean": "squared euclidean distance, smaller is closer"}
# Padding of .npy answers with fewer hits than their width (the engine's filtered arrays use it too).
MISSING_ROW = np.uint64(2**64 - 1)

TopK = Callable[[int, npt.NDArray[np.uint64], npt.NDArray[np.float32]], None]
Ranged = Callable[[int, npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.float32]], None]


def version() -> str:
    try:
        return metadata.version("rivezor")
    except metadata.PackageNotFoundError:
        return "unknown"


def _hasher(what: str) -> Any:
    try:
        import blake3
    except ImportError:
        raise ValueError(f"{what}: fingerprints need the blake3 package (pip install 'rivezor[cli]')") from None
    return blake3.blake3()


def fingerprint_bytes(array: npt.NDArray[Any]) -> str:
    """BLAKE3 of a C-contiguous array's bytes."""
    hasher = _hasher("queries")
    hasher.update(array.tobytes() if not array.flags.c_contiguous else array.data.cast("B"))
    return str(hasher.hexdigest())


def fingerprint(path: str) -> str:
    """BLAKE3 of the file's bytes, read in slices."""
    hasher = _hasher(path)
    try:
        with open(path, "rb") as f:
            while chunk := f.read(16 << 20):
                hasher.update(chunk)
    except OSError as err:
        raise ValueError(f"{path}: {err.strerror or err}") from None
    return str(hasher.hexdigest())


def targets(out: str, ranged: bool, directory: bool = False, prefix: bool = False) -> tuple[str, list[str], str]:
    """The format named by OUT's extension, the files it becomes, and the JSON record's path;
    with `directory`, any other name is a directory for .npy files and the record; with
    `prefix`, OUT is the common start of .npy names, as `rivezor query --out` takes it."""
    stem, suffix = os.path.splitext(out)
    names = ["lims", "indices", "scores"] if ranged else ["indices", "scores"]
    if prefix:
        return "npy", [f"{out}.{n}.npy" for n in names], out + ".results.json"
    if suffix == ".bin":
        return "bigann", [out], stem + ".json"
    if suffix == ".npy":
        return "npy", [f"{stem}.{n}.npy" for n in names], stem + ".json"
    if directory:
        try:
            os.makedirs(out, exist_ok=True)
        except OSError as err:
            raise ValueError(f"{out}: {err.strerror or err}") from None
        return "npy", [os.path.join(out, f"{n}.npy") for n in names], os.path.join(out, "results.json")
    raise ValueError(f"{out}: the output name must end in .bin (the benchmarks' ground-truth file) or .npy "
                     f"(.npy arrays)")


class TruthFiles:
    """The result files of one run, written as exclusive temporaries beside their targets and
    committed together with the JSON record (see `results.commit_together`); `discard` leaves
    the targets untouched."""

    def __init__(self, out: str, ranged: bool, directory: bool = False, prefix: bool = False) -> None:
        self.format, self.paths, self.record_path = targets(out, ranged, directory, prefix)
        self.is_range = ranged
        self.roles = ["groundtruth"] if self.format == "bigann" else (
            ["lims", "indices", "scores"] if ranged else ["indices", "scores"])
        self._temps: list[results.Temp] = []

    def _open(self, target: str) -> results.Temp:
        temp = results.Temp(target)
        self._temps.append(temp)
        return temp

    def top_k(self, count: int, width: int) -> TopK:
        if self.format == "bigann":
            return bigann.GroundTruthWriter(self._open(self.paths[0]), self.paths[0], count, width).write
        idx = results.NpyWriter(self._open(self.paths[0]), np.uint64, (width,))
        scores = results.NpyWriter(self._open(self.paths[1]), np.float32, (width,))
        idx.finish(count)
        scores.finish(count)

        def write(start: int, indices: npt.NDArray[np.uint64], values: npt.NDArray[np.float32]) -> None:
            idx.write(start, np.where(np.isfinite(values), indices, MISSING_ROW))
            scores.write(start, values)

        return write

    def ranged(self, count: int) -> tuple[Ranged, Callable[[], None]]:
        if self.format == "bigann":
            rw = bigann.RangeWriter(self._open(self.paths[0]), self._open(self.paths[0] + ".scores"),
                                    self.paths[0], count)
            return rw.write, rw.finish
        lims, idx, scores = (results.NpyWriter(self._open(p), t) for p, t in
                             zip(self.paths, (np.uint64, np.uint64, np.float32)))
        lims.write(0, np.zeros(1, dtype=np.uint64))

        def write(start: int, block_lims: npt.NDArray[np.uint64], indices: npt.NDArray[np.uint64],
                  values: npt.NDArray[np.float32]) -> None:
            lims.write(start + 1, block_lims[1:] + np.uint64(idx.rows))
            idx.append(indices)
            scores.append(values)

        def finish() -> None:
            lims.finish(count + 1)
            idx.finish()
            scores.finish()

        return write, finish

    def commit(self, record: dict[str, Any]) -> None:
        # a spill file, if any, follows the results and is not one of them
        results.commit_together(self._temps, self.roles, self.record_path,
                                {**record, "layout": self.format, "files": [os.path.basename(p) for p in self.paths]})

    def discard(self) -> None:
        for temp in self._temps:
            temp.discard()
        self._temps.clear()


def read(files: TruthFiles) -> dict[str, npt.NDArray[Any]]:
    """The committed files, mapped: "indices" and "scores" (and "lims" for a range); ids of the
    benchmark file are its int32."""
    if files.format == "bigann":
        if files.is_range:
            lims, ids, dists = bigann.read_range_ground_truth(files.paths[0])
            return {"lims": lims, "indices": ids, "scores": dists}
        ids, dists = bigann.read_ground_truth(files.paths[0])
        return {"indices": ids, "scores": dists}
    return {role: np.load(path, mmap_mode="r") for role, path in zip(files.roles, files.paths)}
