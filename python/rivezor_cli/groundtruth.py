# `rivezor groundtruth`: the exact answers of a query file against a base (an index file, or a
# matrix indexed for the run in a temporary file), searched in blocks and streamed to disk.
from __future__ import annotations

import contextlib
import dataclasses
import os
import shutil
import tempfile
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

import rivezor
from rivezor_cli import bigann, index_report, search, truth
from rivezor_cli.progress import Progress

MATRIX_SUFFIXES = (".npy", *bigann.VECTOR_DTYPES)


@dataclasses.dataclass(frozen=True)
class Base:
    engine: rivezor.PySearchEngine
    path: str
    fingerprint: str
    metric: str


def is_matrix(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in MATRIX_SUFFIXES


@contextlib.contextmanager
def open_base(path: str, matrix: npt.NDArray[Any] | None, metric: str | None, scratch_dir: str) -> Iterator[Base]:
    """The engine for BASE: an index file searched as it is, under its own metric, or `matrix`
    (BASE's contents) written as a temporary index in `scratch_dir`, removed on leaving."""
    if matrix is None:
        engine = index_report.open_engine(path)
        found, digest = index_report.engine_facts(engine)
        yield Base(engine, path, digest, found)
        return
    if matrix.ndim != 2:
        raise ValueError(f"{path}: expected a matrix of one vector per row, got shape {matrix.shape}")
    if matrix.dtype != np.float32 and matrix.dtype.kind in "iu" and matrix.dtype.itemsize == 1:
        matrix = matrix.astype(np.float32)  # 8-bit values are exact in float32
    digest = truth.fingerprint(path)
    scratch = tempfile.mkdtemp(prefix=".rivezor-base-", dir=scratch_dir)
    try:
        rows, dims = matrix.shape
        try:
            written = rivezor.py_prepare_bin_from_embeddings(matrix, dims, rows, "base", "f32",
                                                             metric=metric or "cosine", output_dir=scratch)
        except (ValueError, TypeError, OverflowError) as err:
            raise index_report.naming(path, err) from None
        del matrix
        engine = index_report.open_engine(written)
        yield Base(engine, path, digest, index_report.engine_facts(engine)[0])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _top_k(engine: rivezor.PySearchEngine, part: npt.NDArray[np.float32], k: int, width: int,
           allow: npt.NDArray[Any] | None) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]:
    if allow is not None:
        filtered = engine.query_batch_filtered_arrays(part, k, allow)
        return filtered["indices"], filtered["scores"]
    try:
        got = engine.query_batch_arrays(part, k)
        return got["indices"], got["scores"]
    except ValueError as err:
        # Queries that meet rows without a finite score have fewer hits, which the arrays form
        # refuses; the object form has them, padded here.
        if not str(err).startswith("invalid length"):
            raise
    idx = np.zeros((len(part), width), dtype=np.uint64)
    scores = np.full((len(part), width), np.nan, dtype=np.float32)
    for q, result in enumerate(engine.query_batch(part, k)):
        for rank, hit in enumerate(result.results):
            idx[q, rank], scores[q, rank] = hit.idx, hit.score
    return idx, scores


def compute(engine: rivezor.PySearchEngine, queries: npt.NDArray[Any], queries_path: str, files: truth.TruthFiles,
            *, k: int | None, threshold: float | None, allow: npt.NDArray[Any] | None,
            progress: Progress | None) -> None:
    """Searches the queries block by block into `files`: the best k (NaN-padded where fewer
    rows have a finite score or are allowed) or, with a threshold, every row within it."""
    count = queries.shape[0]
    blocks = bigann.float32_blocks(queries, search.SLICE_QUERIES)
    if threshold is None:
        assert k is not None
        write = files.top_k(count, min(k, engine.rows()))
        for start, part in blocks:
            write(start, *search.library(queries_path, lambda: _top_k(engine, part, k, min(k, engine.rows()), allow)))
            if progress is not None:
                progress.advance(len(part))
        return
    write_range, finish = files.ranged(count)
    for start, part in blocks:
        got = search.library(queries_path, lambda: engine.query_batch_range_arrays(part, threshold, allow))
        write_range(start, got["lims"], got["indices"], got["scores"])
        if progress is not None:
            progress.advance(len(part))
    finish()
