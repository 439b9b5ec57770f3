# ShardedIndex: exact search over the shards of a manifest on a Dask cluster. Each worker keeps
# its shards open and answers with its own best k; the client merges those few hits.
from __future__ import annotations

import math
import operator
import sys
import time
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from rivezor_cli import truth
from rivezor_cli.progress import Progress

from . import allow as allow_sets
from . import manifest as mf
from . import worker
from .merge import Hits, RangeHits, as_arrays, merge, merge_range, padded
from .worker import ShardSpec

# How long a placement is trusted before the scheduler is asked again who is alive. Between
# refreshes a dead worker's tasks still move: they are submitted with loose restrictions.
_PLACEMENT_TTL_S = 5.0
# A wait longer than this makes the gather look at the cluster: tasks pinned to workers that
# left are submitted again without a pin (Dask may leave them waiting for their worker forever).
_POLL_S = 0.5
# With no worker at all for this long, a search fails naming its shards instead of waiting.
_NO_WORKER_S = 60.0
# Ground-truth pieces submitted ahead of the one being written.
_PIECES_AHEAD = 4


def _check_count(value: Any, name: str) -> None:
    try:
        count = operator.index(value)
    except TypeError as exc:
        raise TypeError(f"argument '{name}': {exc}") from None
    if count < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if count >= 1 << 64:
        raise OverflowError("int too big to convert")


def _check_query(x: Any, ndim: int, dims: int, k: Any, single_nan: str | None = None) -> None:
    """The engine's own argument checks, in its order and words, made on the client so that a bad
    query fails here once instead of in a task on every worker. Pickling would also hide a
    strided layout from the workers: it sends a contiguous copy."""
    name = "query" if ndim == 1 else "queries"
    if not isinstance(x, np.ndarray):
        raise TypeError(f"argument '{name}': '{type(x).__name__}' object cannot be converted to 'PyArray<T, D>'")
    if x.ndim != ndim:
        raise TypeError(f"argument '{name}': dimensionality mismatch:\n from={x.ndim}, to={ndim}")
    if x.dtype != np.float32:
        raise TypeError(f"argument '{name}': type mismatch:\n from={x.dtype}, to=float32")
    _check_count(k, "k")
    if not x.flags.c_contiguous:
        raise TypeError("The given array is not contiguous")
    if ndim == 1 and x.shape[0] != dims:
        raise ValueError(f"Query dimension {x.shape[0]} != index dimension {dims}")
    if ndim == 2 and x.shape[1] == 0:
        raise ValueError("queries have 0 columns: dims must be at least 1")
    if ndim == 2 and x.shape[1] != dims:
        raise ValueError(f"Query dimensions {x.shape[1]} != index dimensions {dims}")
    if single_nan is not None and not np.isfinite(x).all():
        raise ValueError(single_nan)


def _check_threshold(value: Any) -> None:
    """The engine's own refusals of a threshold: text, and NaN (infinities mean what they say)."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"threshold must be a real number, not {type(value).__name__}")
    if math.isnan(float(value)):
        raise ValueError("threshold is NaN")


def _allow_fingerprint(sets: list[npt.NDArray[Any]]) -> str:
    parts = [a.view(np.uint8) if a.dtype == np.bool_ else a.astype(np.int64) for a in sets]
    return truth.fingerprint_bytes(np.concatenate([p.view(np.uint8) for p in parts] or [np.zeros(0, np.uint8)]))


@dataclass
class _Task:
    """One worker's share of a search: resubmitted without its pin if that worker leaves."""
    future: Any
    addr: str | None
    specs: list[ShardSpec]
    fn: Any
    args: tuple[Any, ...]


class ShardedIndex:
    """The shards of one manifest, opened on the workers of `client` (a `distributed.Client`)."""

    def __init__(self, manifest_path: str, client: Any) -> None:
        self.manifest = mf.read(manifest_path)
        self._client = client
        m = self.manifest
        self._specs = [ShardSpec(m.shard_path(s), s.index_hash, s.first_row, s.rows, s.file,
                                 m.normalized and m.metric != "cosine") for s in m.shards]
        self._placement: dict[int, str] = {}
        self._placed_at = -_PLACEMENT_TTL_S
        self._closed = False
        # Every worker opens and checks its shards now, so a bad or unreachable file fails here,
        # before any search, and the first query finds the engines open.
        self._gather(self._submit(worker.check_shards))

    @property
    def dims(self) -> int:
        return self.manifest.dims

    @property
    def rows(self) -> int:
        return self.manifest.rows

    @property
    def metric(self) -> str:
        return self.manifest.metric

    def close(self) -> None:
        """Closes this manifest's shards on every worker, releasing their mappings and file
        descriptors (a shard file deleted afterwards then frees its disk space). Searches after
        it raise ValueError. Another ShardedIndex of the same manifest on the same cluster opens
        the shards again on its next search."""
        if not self._closed:
            self._closed = True
            self._client.run(worker.release_shards, [(s.path, s.index_hash) for s in self._specs])

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def placement(self) -> dict[str, list[str]]:
        """Shard files by worker address, as the next search will send them."""
        return {addr: [s.file for s in specs] for addr, specs in self._groups().items()}

    def _groups(self) -> dict[str, list[ShardSpec]]:
        now = time.monotonic()
        if now - self._placed_at > _PLACEMENT_TTL_S:
            self._replace(sorted(self._client.scheduler_info()["workers"]))
            self._placed_at = now
        groups: dict[str, list[ShardSpec]] = {}
        for i, addr in sorted(self._placement.items()):
            groups.setdefault(addr, []).append(self._specs[i])
        return groups

    def _replace(self, workers: list[str]) -> None:
        """Keeps every shard on its worker while that worker lives (its pages stay cached there);
        shards of departed workers, and the surplus of crowded ones, go to the least loaded."""
        if not workers:
            raise ValueError(f"manifest {self.manifest.path}: the cluster has no workers")
        load: dict[str, list[int]] = {w: [] for w in workers}
        orphans: list[int] = []
        for i in range(len(self._specs)):
            addr = self._placement.get(i)
            (load[addr] if addr in load else orphans).append(i)
        for i in orphans:
            min(load.values(), key=len).append(i)
        while True:
            big = max(workers, key=lambda w: len(load[w]))
            small = min(workers, key=lambda w: len(load[w]))
            if len(load[big]) - len(load[small]) <= 1:
                break
            load[small].append(load[big].pop())
        self._placement = {i: w for w, shards in load.items() for i in shards}

    def _submit(self, fn: Any, *args: Any, allow: Any = None) -> list[_Task]:
        """One task per worker over its shards; a checked allow-set goes as each shard's own part."""
        m = self.manifest
        if self._closed:
            raise ValueError(f"manifest {m.path}: the sharded index is closed")
        # allow_other_workers: if the worker dies, Dask reruns its task elsewhere, where the
        # shards are opened afresh; the answer is then still complete, or the gather raises.
        tasks = []
        for addr, specs in self._groups().items():
            task_args = args if allow is None else (*args, allow_sets.per_shard(allow, specs))
            tasks.append(_Task(self._client.submit(fn, specs, m.dims, m.metric, *task_args, workers=[addr],
                                                   allow_other_workers=True, pure=False), addr, specs, fn, task_args))
        return tasks

    def _gather(self, tasks: list[_Task]) -> list[Any]:
        from distributed import wait

        alone_since: float | None = None
        try:
            while pending := [t for t in tasks if not t.future.done()]:
                try:
                    wait([t.future for t in pending], timeout=_POLL_S)  # type: ignore[no-untyped-call]
                    continue
                except TimeoutError:
                    pass
                live = set(self._client.scheduler_info()["workers"])
                for t in pending:
                    if t.addr is not None and t.addr not in live and not t.future.done():
                        t.future.cancel()
                        t.future = self._client.submit(t.fn, t.specs, self.manifest.dims, self.manifest.metric,
                                                       *t.args, pure=False)
                        t.addr = None
                        self._placed_at = -_PLACEMENT_TTL_S
                now = time.monotonic()
                alone_since = None if live else (alone_since if alone_since is not None else now)
                if alone_since is not None and now - alone_since > _NO_WORKER_S:
                    names = ", ".join(s.file for t in pending for s in t.specs)
                    raise ValueError(f"manifest {self.manifest.path}: shards {names}: no worker to search them on "
                                     f"for {_NO_WORKER_S:g} s (the cluster has none)")
            return list(self._client.gather([t.future for t in tasks]))
        except BaseException:
            self._client.cancel([t.future for t in tasks])
            self._placed_at = -_PLACEMENT_TTL_S  # a worker may have left: ask again next time
            raise

    def _facts(self) -> dict[str, Any]:
        return {"metric": self.metric, "dims": self.dims, "rows": self.rows}

    def query(self, query: npt.NDArray[np.float32], k: int, allow: npt.NDArray[Any] | None = None) -> dict[str, Any]:
        """Best k rows for one query: "indices" (uint64 global rows) and "scores" (float32), best first.
        `allow` limits the search to some rows: a bool mask over the global rows, or global row
        numbers (any integer type); each shard is sent its part only. Fewer than k allowed rows with
        a finite score give fewer hits."""
        _check_query(query, 1, self.dims, k, "Query vector contém valores não finitos")
        checked = allow_sets.check_all(allow, self.rows, None)
        idx, scores = as_arrays(merge(self._gather(self._submit(worker.search_one, query, k, allow=checked)), k,
                                      self.metric))
        return {"indices": idx[0], "scores": scores[0], **self._facts()}

    def query_batch(self, queries: npt.NDArray[np.float32], k: int,
                    allow: allow_sets.AllowArg = None) -> dict[str, Any]:
        """Best k rows per query row: "indices" and "scores" of shape (nq, k') as the engine's arrays form.
        With `allow` (one allow-set as in `query`, or a sequence of one per query), the engine's
        filtered arrays form: k' = min(k, rows), answers with fewer hits padded with row 2**64-1 and
        score NaN, and "counts" the real hits per query."""
        _check_query(queries, 2, self.dims, k)
        checked = allow_sets.check_all(allow, self.rows, len(queries))
        if checked is None:
            idx, scores = as_arrays(self._batch_hits(queries, k))
            return {"indices": idx, "scores": scores, **self._facts()}
        idx, scores = self._batch_hits(queries, k, checked)
        width = min(k, self.rows)
        idx, scores = padded((np.pad(idx, ((0, 0), (0, width - idx.shape[1]))),
                              np.pad(scores, ((0, 0), (0, width - scores.shape[1])), constant_values=np.nan)))
        return {"indices": idx, "scores": scores, "counts": np.isfinite(scores).sum(axis=1).astype(np.uint64),
                **self._facts()}

    def _batch_hits(self, queries: Any, k: int, allow: Any = None) -> Hits:
        return merge(self._gather(self._submit(worker.search_batch, queries, k, allow=allow)), k, self.metric)

    def query_range(self, query: npt.NDArray[np.float32], threshold: float,
                    allow: npt.NDArray[Any] | None = None) -> dict[str, Any]:
        """Every row scoring at least `threshold` (cosine, dot) or within squared distance
        `threshold` (euclidean), best first: "indices" and "scores" as one engine's
        `query_range_arrays` gives them; `allow` as in `query`."""
        _check_query(query, 1, self.dims, 0, "Query vector contém valores não finitos")
        _check_threshold(threshold)
        _, idx, scores = self._range_hits(query, threshold, allow_sets.check_all(allow, self.rows, None), 1)
        return {"indices": idx, "scores": scores, **self._facts()}

    def query_batch_range(self, queries: npt.NDArray[np.float32], threshold: float,
                          allow: allow_sets.AllowArg = None) -> dict[str, Any]:
        """Range search for every query row: "lims" (nq + 1 offsets), "indices" and "scores", query
        i's hits at lims[i]:lims[i + 1], as one engine's `query_batch_range_arrays`; `allow` as in
        `query_batch`."""
        _check_query(queries, 2, self.dims, 0)
        _check_threshold(threshold)
        checked = allow_sets.check_all(allow, self.rows, len(queries))
        lims, idx, scores = self._range_hits(queries, threshold, checked, None)
        return {"lims": lims, "indices": idx, "scores": scores, **self._facts()}

    def _range_hits(self, queries: Any, threshold: float, allow: Any, one: int | None) -> RangeHits:
        parts = self._gather(self._submit(worker.search_range, queries, threshold, one is not None, allow=allow))
        return merge_range([p for part in parts for p in part], one or len(queries), self.metric)

    def query_certified(self, query: npt.NDArray[np.float32], k: int, block_size: int = 64) -> dict[str, Any]:
        """Every shard's certified search, the hits merged, and one certificate that is `safe` only
        when every shard's is; the shards' own certificates are kept under "shards"."""
        _check_query(query, 1, self.dims, k, "Query vector contains non-finite values")
        _check_count(block_size, "block_size")
        answers = sorted((pair for part in self._gather(self._submit(worker.search_certified, query, k, block_size))
                          for pair in part), key=lambda p: p[0].first_row)
        parts = []
        for spec, res in answers:
            hits = res["results"]
            parts.append((np.array([[h["idx"] + spec.first_row for h in hits]], dtype=np.uint64).reshape(1, -1),
                          np.array([[h["score"] for h in hits]], dtype=np.float32).reshape(1, -1)))
        idx, scores = as_arrays(merge(parts, k, self.metric))
        results = [{"idx": int(i), "score": float(s)} for i, s in zip(idx[0], scores[0])]
        certs = [r["certificate"] for _, r in answers]
        certificate = {
            "total_candidates": sum(c["total_candidates"] for c in certs),
            "pruned_candidates": sum(c["pruned_candidates"] for c in certs),
            "full_evaluated": sum(c["full_evaluated"] for c in certs),
            "kth_score": results[-1]["score"] if results else 0.0,
            "safe": all(c["safe"] for c in certs),
            "shards": [{"file": spec.file, "first_row": spec.first_row, "index_hash": r["index_hash"], **r["certificate"]}
                       for spec, r in answers],
        }
        first = answers[0][1]
        return {"results": results, "query_hash": first["query_hash"], "engine_version": first["engine_version"],
                "metric": self.metric, "dims": self.dims, "rows": self.rows, "certificate": certificate}

    def ground_truth(self, queries: npt.NDArray[np.float32], k: int | None = None, out: str | None = None, *,
                     batch_size: int = 1000, progress: bool = False, allow: allow_sets.AllowArg = None,
                     threshold: float | None = None) -> dict[str, npt.NDArray[Any]]:
        """Exact answers of a large query set, searched in pieces of `batch_size` queries that the
        workers work through a few at a time: the best `k` per query (width min(k, rows); short
        answers padded with row 2**64-1 and score NaN), or with `threshold` instead every row
        within it ("lims", "indices", "scores" as `query_batch_range`). `allow` as in
        `query_batch`.

        With `out` the answer goes to disk piece by piece, never whole in memory, in the command
        line's formats: OUT.bin (the benchmarks' ground-truth file), OUT.npy (OUT.indices.npy and
        OUT.scores.npy, with OUT.lims.npy for a range), or else a directory holding indices.npy and
        scores.npy (and lims.npy); beside them a JSON record (OUT.json, or results.json in the
        directory) with the BLAKE3 fingerprints of the manifest and of the queries' float32 bytes.
        Every file appears only when complete, and what is returned maps them. `progress` draws a
        bar on standard error."""
        _check_query(queries, 2, self.dims, 0 if k is None else k)
        if (k is None) == (threshold is None):
            raise ValueError("ground_truth takes k or threshold, one of them")
        if threshold is not None:
            _check_threshold(threshold)
        if batch_size < 1:
            raise ValueError(f"batch_size must be positive, got {batch_size}")
        checked = allow_sets.check_all(allow, self.rows, len(queries))
        files = None if out is None else truth.TruthFiles(out, threshold is not None, directory=True)
        sink = _Sink(files, len(queries), None if k is None else min(k, self.rows))
        starts = list(range(0, len(queries), batch_size))

        def submit(start: int) -> list[Any]:
            part = queries[start:start + batch_size]
            piece_allow = checked[start:start + batch_size] if isinstance(checked, list) else checked
            if k is not None:
                return self._submit(worker.search_batch, part, k, allow=piece_allow)
            return self._submit(worker.search_range, part, threshold, False, allow=piece_allow)

        bar = Progress(len(queries), "queries", sys.stderr) if progress else None
        # A few pieces in flight keep every worker busy while neither the client nor the workers
        # hold more than those pieces' queries and hits.
        pending = [submit(s) for s in starts[:_PIECES_AHEAD]]
        try:
            for i, start in enumerate(starts):
                got = self._gather(pending.pop(0))
                if i + _PIECES_AHEAD < len(starts):
                    pending.append(submit(starts[i + _PIECES_AHEAD]))
                count = min(batch_size, len(queries) - start)
                if k is not None:
                    sink.top_k(start, merge(got, k, self.metric))
                else:
                    sink.ranged(start, merge_range([p for part in got for p in part], count, self.metric))
                if bar is not None:
                    bar.advance(count)
            return sink.finish(self._record(queries, k, threshold, checked) if files else {})
        except BaseException:
            self._client.cancel([t.future for piece in pending for t in piece])
            raise
        finally:
            if files is not None:
                files.discard()
            if bar is not None:
                bar.close()

    def _record(self, queries: npt.NDArray[np.float32], k: int | None, threshold: float | None,
                allow: Any) -> dict[str, Any]:
        """What a ground truth was computed from, for the record beside its files."""
        sets = [] if allow is None else allow if isinstance(allow, list) else [allow]
        return {"kind": "top-k" if k is not None else "range",
                "base": {"manifest": self.manifest.path, "blake3": truth.fingerprint(self.manifest.path),
                         "rows": self.rows, "dims": self.dims},
                "queries": {"blake3": truth.fingerprint_bytes(queries), "of": "the float32 rows, C order",
                            "count": len(queries)},
                "allow": None if allow is None else {
                    "blake3": _allow_fingerprint(sets), "sets": len(sets),
                    "of": "the allowed rows (int64, sorted) or the mask's bytes, set after set"},
                "metric": self.metric, "scores": truth.SCORES[self.metric], "k": k, "threshold": threshold,
                "tie_rule": truth.TIE_RULE, "version": truth.version()}


class _Sink:
    """Where ground_truth puts each merged piece: the files, or arrays gathered in memory."""

    def __init__(self, files: truth.TruthFiles | None, count: int, width: int | None) -> None:
        self._files, self._count, self._width = files, count, width
        self._parts: list[tuple[npt.NDArray[Any], ...]] = []
        self._write: Any = None
        self._finish: Any = None
        self._hits = 0
        if files is not None:
            if width is not None:
                self._write = files.top_k(count, width)
            else:
                self._write, self._finish = files.ranged(count)

    def top_k(self, start: int, hits: Hits) -> None:
        assert self._width is not None
        extra = self._width - hits[0].shape[1]
        idx, scores = padded((np.pad(hits[0], ((0, 0), (0, extra))),
                              np.pad(hits[1], ((0, 0), (0, extra)), constant_values=np.nan)))
        if self._write is not None:
            self._write(start, idx, scores)
        else:
            self._parts.append((idx, scores))

    def ranged(self, start: int, hits: RangeHits) -> None:
        if self._write is not None:
            self._write(start, *hits)
        else:
            self._parts.append((hits[0][1:] + np.uint64(self._hits), hits[1], hits[2]))
        self._hits += len(hits[1])

    def finish(self, record: dict[str, Any]) -> dict[str, npt.NDArray[Any]]:
        files = self._files
        if files is not None:
            if self._finish is not None:
                self._finish()
            files.commit(record)
            return truth.read(files)
        if self._width is not None:
            shape = (0, self._width)
            return {"indices": np.concatenate([p[0] for p in self._parts] or [np.zeros(shape, dtype=np.uint64)]),
                    "scores": np.concatenate([p[1] for p in self._parts] or [np.zeros(shape, dtype=np.float32)])}
        return {"lims": np.concatenate([np.zeros(1, dtype=np.uint64), *(p[0] for p in self._parts)]),
                "indices": np.concatenate([np.zeros(0, dtype=np.uint64), *(p[1] for p in self._parts)]),
                "scores": np.concatenate([np.zeros(0, dtype=np.float32), *(p[2] for p in self._parts)])}
