# Allow-sets over the global rows of a sharded index, checked once on the client and cut into each
# shard's own row numbers, so a worker receives only the part of the set that concerns it.
from __future__ import annotations

from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .worker import ShardSpec

Allow = npt.NDArray[Any]
AllowArg = Union[Allow, list[Allow], tuple[Allow, ...], None]


def check(allow: Any, rows: int) -> Allow:
    """One allow-set as the engine takes it (a bool mask of length `rows`, or row numbers of any
    integer type in [0, rows)), refused with the engine's own messages; returned as the mask or
    as sorted unique int64 rows."""
    if not isinstance(allow, np.ndarray):
        raise TypeError("allow must be a NumPy bool or integer array (or, for a batch, a list or tuple of them), "
                        f"not {type(allow).__name__}")
    if allow.ndim != 1:
        raise ValueError(f"allow must be 1-D, got {allow.ndim} dimensions")
    if allow.dtype == np.bool_:
        if len(allow) != rows:
            raise ValueError(f"allow mask has {len(allow)} entries but the index has {rows} rows")
        return allow
    if allow.dtype.kind not in "iu":
        raise TypeError(f"allow must be a bool or integer array, not an array of {allow.dtype}")
    bad = np.flatnonzero((allow < 0) | (allow >= rows)) if allow.dtype.kind == "i" else np.flatnonzero(allow >= rows)
    if len(bad):
        raise ValueError(f"allow row number {allow[bad[0]]} is out of range for an index of {rows} rows")
    return np.unique(allow.astype(np.int64))


def check_all(allow: AllowArg, rows: int, queries: int | None) -> Allow | list[Allow] | None:
    """`queries` is None for one query (one set), else the batch size (one set shared by every
    query, or a list or tuple of one per query)."""
    if allow is None:
        return None
    if queries is None or not isinstance(allow, (list, tuple)):
        return check(allow, rows)
    if len(allow) != queries:
        raise ValueError(f"allow holds {len(allow)} allow-sets for {queries} queries")
    return [check(a, rows) for a in allow]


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
