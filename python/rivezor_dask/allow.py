# Allow-sets over the global rows of a sharded index, checked once on the client and cut into each
# shard's own row numbers, so a worker receives only the part of the set that concerns it.
from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .worker import ShardSpec

Allow = npt.NDArray[Any]
AllowArg = Union[Allow, Sequence[Allow], None]


def check(allow: Any, rows: int) -> Allow:
    """One allow-set as the engine takes it: a bool mask of length `rows`, or row numbers of any
    integer type in [0, rows); returned as a mask or as sorted unique int64 rows."""
    if not isinstance(allow, np.ndarray):
        raise TypeError(f"an allow-set must be a NumPy array, got {type(allow).__name__}")
    if allow.ndim != 1:
        raise ValueError(f"an allow-set must be 1-D, got shape {allow.shape}")
    if allow.dtype == np.bool_:
        if len(allow) != rows:
            raise ValueError(f"allow mask has length {len(allow)}, but the index has {rows} rows")
        return allow
    if allow.dtype.kind not in "iu":
        raise TypeError(f"an allow-set must be a bool mask or integer row numbers, got dtype {allow.dtype}")
    if len(allow):
        low, high = int(allow.min()), int(allow.max())
        bad = low if low < 0 else high
        if low < 0 or high >= rows:
            raise ValueError(f"allowed row {bad} is out of range for an index of {rows} rows")
    return np.unique(allow.astype(np.int64))


def check_all(allow: AllowArg, rows: int, queries: int | None) -> Allow | list[Allow] | None:
    """`queries` is None for one query (one set), else the batch size (one set, or one per query)."""
    if allow is None or isinstance(allow, np.ndarray):
        return None if allow is None else check(allow, rows)
    if queries is None:
        raise TypeError(f"a single query takes one allow-set, got {type(allow).__name__}")
    sets = list(allow)
    if len(sets) != queries:
        raise ValueError(f"{len(sets)} allow-sets for {queries} queries")
    return [check(a, rows) for a in sets]


def _cut(allow: Allow, spec: ShardSpec) -> Allow:
    if allow.dtype == np.bool_:
        return np.ascontiguousarray(allow[spec.first_row:spec.first_row + spec.rows])
    lo, hi = np.searchsorted(allow, [spec.first_row, spec.first_row + spec.rows])
    return (allow[lo:hi] - spec.first_row).astype(np.uint64)


def per_shard(allow: Allow | list[Allow] | None, specs: list[ShardSpec]) -> list[Any]:
    """Each shard's part of a checked allow-set (or list of per-query sets), in shard rows."""
    if allow is None:
        return [None] * len(specs)
    if isinstance(allow, list):
        return [[_cut(a, spec) for a in allow] for spec in specs]
    return [_cut(allow, spec) for spec in specs]
