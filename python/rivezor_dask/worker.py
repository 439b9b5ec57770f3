# What runs inside a Dask worker: opening shards once (checked against the manifest's fingerprint)
# and searching them; also the writing of one shard. Workers import this module by name.
from __future__ import annotations

import os
import threading
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import rivezor
from rivezor_cli.index_report import row_norms, unit_rows_text

from .merge import Hits, RangeHits, merge, pad, ragged


class ShardSpec(NamedTuple):
    path: str  # absolute, as the workers must see it
    index_hash: str
    first_row: int
    rows: int
    file: str  # the manifest's name for the shard, used in messages
    normalized: bool = False  # the manifest says the rows are unit length


class Facts(NamedTuple):
    dims: int
    rows: int
    metric: str
    index_hash: str


def facts(engine: rivezor.PySearchEngine) -> Facts:
    """What the engine reports about its file, from a search for no hits (which scans nothing)."""
    info = engine.query_exact_arrays(np.zeros(engine.dims(), dtype=np.float32), 0)
    return Facts(info["dims"], info["rows"], info["metric"], info["index_hash"])


def _identity(path: str) -> tuple[int, ...]:
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


class _Open(NamedTuple):
    engine: rivezor.PySearchEngine
    identity: tuple[int, ...]  # of the file as it was just before the open


# One engine per (path, fingerprint) per worker process: opening maps the file and hashes it
# whole, far too slow to repeat per query; keying on the fingerprint means a rewritten file is
# never served from an engine opened for its predecessor under another manifest.
_engines: dict[tuple[str, str], _Open] = {}
_lock = threading.Lock()


def _where() -> str:
    try:
        from distributed import get_worker
        return f"worker {get_worker().address}"
    except (ImportError, ValueError):
        return "this process"


def open_shard(spec: ShardSpec, dims: int, metric: str, revalidate: bool = False) -> rivezor.PySearchEngine:
    """The shard's engine, opened and checked against the manifest once per worker. With
    `revalidate`, an engine already open is kept only while the file keeps its identity, size
    and modification time; otherwise the file is opened, hashed and checked again."""
    key = (spec.path, spec.index_hash)
    with _lock:
        held = _engines.get(key)
        if held is not None:
            try:
                if not revalidate or _identity(spec.path) == held.identity:
                    return held.engine
            except OSError:
                pass
            del _engines[key]
        try:
            identity = _identity(spec.path)
        except OSError:
            raise ValueError(f"shard {spec.file}: file {spec.path} not found from {_where()} "
                             "(every worker must reach the shard files by the same path)") from None
        try:
            engine = rivezor.PySearchEngine(spec.path, False)
        except ValueError as exc:
            raise ValueError(f"shard {spec.file}: cannot be opened: {exc}") from exc
        found = facts(engine)
        if found.index_hash != spec.index_hash:
            raise ValueError(f"shard {spec.file}: fingerprint {found.index_hash} differs from the manifest's "
                             f"{spec.index_hash} (the file changed since the manifest was written)")
        if (found.dims, found.metric, found.rows) != (dims, metric, spec.rows):
            raise ValueError(f"shard {spec.file}: holds dims {found.dims}, metric {found.metric}, rows {found.rows}; "
                             f"the manifest says dims {dims}, metric {metric}, rows {spec.rows}")
        if spec.normalized:
            _check_unit_rows(spec, found)
        _engines[key] = _Open(engine, identity)
        return engine


def _check_unit_rows(spec: ShardSpec, found: Facts) -> None:
    norms = row_norms(spec.path, found.rows, found.dims)
    if norms is not None and (norms.other or norms.non_finite):
        raise ValueError(f"shard {spec.file}: the manifest says its rows are normalized, but "
                         f"{unit_rows_text(norms)}")


def release_shards(keys: list[tuple[str, str]]) -> int:
    """Forgets this worker's engines of the given (path, fingerprint) shards: each one's mapping
    and file descriptor close once no running search holds it. Returns how many were open."""
    with _lock:
        return sum(_engines.pop(key, None) is not None for key in keys)


def open_keys() -> list[tuple[str, str]]:
    """The (path, fingerprint) of every shard this worker has open."""
    with _lock:
        return sorted(_engines)


def check_shards(specs: list[ShardSpec], dims: int, metric: str) -> int:
    """Opens the shards, re-checking any this worker already holds against their files."""
    for spec in specs:
        open_shard(spec, dims, metric, revalidate=True)
    return len(specs)


def search_batch(specs: list[ShardSpec], dims: int, metric: str, queries: Any, k: int,
                 allows: list[Any] | None = None) -> Hits:
    """This worker's best k per query over its shards: only k hits per query leave the worker.
    `allows` holds each shard's part of the allow-set, in its own row numbers."""
    parts = []
    for i, spec in enumerate(specs):
        engine = open_shard(spec, dims, metric)
        if allows is not None:
            filtered = engine.query_batch_filtered_arrays(queries, k, allows[i])
            parts.append(pad(filtered["indices"], filtered["scores"], spec.first_row))
            continue
        try:
            out = engine.query_batch_arrays(queries, k)
        except ValueError:
            # Queries meeting non-finite scores get fewer hits, which the arrays form refuses;
            # the object form carries them (the merge below pads them), or raises the refusal
            # the arrays form met for any other reason.
            lists = [[(h.idx, h.score) for h in r.results] for r in engine.query_batch(queries, k)]
            parts.append(ragged(lists, spec.first_row))
            continue
        parts.append(pad(out["indices"], out["scores"], spec.first_row))
    return merge(parts, k, metric) if len(parts) > 1 else parts[0]


def search_one(specs: list[ShardSpec], dims: int, metric: str, query: Any, k: int,
               allows: list[Any] | None = None) -> Hits:
    parts = []
    for i, spec in enumerate(specs):
        engine = open_shard(spec, dims, metric)
        out = (engine.query_exact_arrays(query, k) if allows is None
               else engine.query_filtered_arrays(query, k, allows[i]))
        parts.append(pad(out["indices"][None, :], out["scores"][None, :], spec.first_row))
    return merge(parts, k, metric) if len(parts) > 1 else parts[0]


def search_range(specs: list[ShardSpec], dims: int, metric: str, queries: Any, threshold: float, one: bool,
                 allows: list[Any] | None = None) -> list[RangeHits]:
    """Every row of this worker's shards within the threshold, in global rows. One query goes to
    the single-query method, whose scores are the ones one engine reports for it."""
    parts = []
    for i, spec in enumerate(specs):
        engine = open_shard(spec, dims, metric)
        allow = None if allows is None else allows[i]
        if one:
            single = engine.query_range_arrays(queries, threshold, allow)
            lims, idx, scores = np.array([0, len(single["indices"])], dtype=np.uint64), single["indices"], single[
                "scores"]
        else:
            batch = engine.query_batch_range_arrays(queries, threshold, allow)
            lims, idx, scores = batch["lims"], batch["indices"], batch["scores"]
        parts.append((lims, idx + np.uint64(spec.first_row), scores))
    return parts


def search_certified(specs: list[ShardSpec], dims: int, metric: str, query: Any, k: int,
                     block_size: int) -> list[tuple[ShardSpec, dict[str, Any]]]:
    return [(spec, dict(open_shard(spec, dims, metric).query_exact_certified(query, k, block_size)))
            for spec in specs]


class Written(NamedTuple):
    file: str
    rows: int
    index_hash: str
    dims: int
    metric: str


def write_shard(block: npt.NDArray[np.float32], output_dir: str, base_name: str, metric: str,
                normalize: bool) -> Written:
    """One ordinary index file from one block of rows, with the fingerprint the engine will report."""
    rows, dims = block.shape if block.ndim == 2 else (0, 0)
    path = rivezor.py_prepare_bin_from_embeddings(block, dims, rows, base_name, "f32", normalize=normalize,
                                                  metric=metric, output_dir=output_dir)
    found = facts(rivezor.PySearchEngine(path, False))
    return Written(os.path.basename(path), found.rows, found.index_hash, found.dims, found.metric)


def write_dask_block(block: npt.NDArray[np.float32], output_dir: str, base_name: str, metric: str,
                     normalize: bool) -> Written:
    # a Dask block's memory layout is Dask's choice, not the caller's: only its dtype is checked
    return write_shard(np.ascontiguousarray(block), output_dir, base_name, metric, normalize)
