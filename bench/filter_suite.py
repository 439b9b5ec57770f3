# The filter suite: filtered top-k (one query and batches) and range search, each beside FAISS
# IndexFlat with an ID selector or range_search on the same data and threads, with the targets' verdicts.
import gc

import numpy as np

from harness import (check_batch, faiss_index, fmt_ms, fmt_ratio, load_matrix, make_index, make_queries,
                     print_table, same_topk, section, time_alternating, verdict)


def _mask(rows, share, seed):
    rng = np.random.default_rng(seed)
    mask = np.zeros(rows, dtype=bool)
    mask[rng.choice(rows, max(1, int(rows * share)), replace=False)] = True
    return mask


def _faiss_params(ctx, mask, kind):
    faiss = ctx.faiss
    # The selector reads `held` in place: it is returned so that it outlives the searches.
    if kind == "bitmap":
        held = np.packbits(mask, bitorder="little")
        sel = faiss.IDSelectorBitmap(len(mask), faiss.swig_ptr(held))
    else:
        held = np.flatnonzero(mask).astype(np.int64)
        sel = faiss.IDSelectorBatch(len(held), faiss.swig_ptr(held))
    params = faiss.SearchParameters()
    params.sel = sel
    return params, (sel, held)


def _range_check(X, Q, lims, idx, f_lims, f_idx, threshold, metric):
    """Same rows as FAISS, except rows whose exact score is within float32 rounding of the threshold."""
    for i in range(len(Q)):
        a = set(idx[lims[i]:lims[i + 1]].tolist())
        b = set(f_idx[f_lims[i]:f_lims[i + 1]].tolist())
        diff = np.array(sorted(a ^ b), dtype=np.int64)
        if len(diff):
            rows = X[diff].astype(np.float64)
            q = Q[i].astype(np.float64)
            s = ((rows - q) ** 2).sum(1) if metric == "euclidean" else rows @ q
            if np.abs(s - threshold).max() > 1e-4 * max(1.0, abs(threshold)):
                return f"WRONG (query {i}: {len(diff)} rows differ)"
    return "ok"


def _single_cells(ctx, rows, out):
    metric, dims, k = "cosine", 128, 10
    path = make_index(ctx, "gauss", rows, dims, metric, 11)  # the single suite's file
    X = load_matrix(path)
    engine = ctx.open_engine(path)
    index = faiss_index(ctx, X, metric)
    q = make_queries(1, dims, metric, 41)[0]
    masks = {share: _mask(rows, share, 7) for share in (0.01, 0.5)}
    params = {share: _faiss_params(ctx, m, "bitmap") for share, m in masks.items()}
    full = engine.query_exact_arrays(q, 100)
    threshold = float(full["scores"][99])  # about 100 rows at or above it
    contenders = {"rivezor k=10": lambda: engine.query_exact_arrays(q, k)}
    for share, m in masks.items():
        contenders[f"rivezor filtered {share:.0%}"] = lambda m=m: engine.query_filtered_arrays(q, k, m)
        contenders[f"FAISS bitmap {share:.0%}"] = lambda p=params[share][0]: index.search(q[None], k, params=p)
    contenders["rivezor range (~100 rows)"] = lambda: engine.query_range_arrays(q, threshold)
    t = time_alternating(contenders, ctx.warmup(3), ctx.repeats(11, 5), pause=ctx.pause())
    base = t["rivezor k=10"].median
    label = f"{rows}x{dims} {metric}, 1 query"
    for share, m in masks.items():
        got = engine.query_filtered_arrays(q, k, m)
        ref = index.search(q[None], k, params=params[share][0])[1][0]
        check = verdict(same_topk(X, q, got["indices"], ref, metric))
        r, f = t[f"rivezor filtered {share:.0%}"].median, t[f"FAISS bitmap {share:.0%}"].median
        limit = 0.1 if share == 0.01 else 1.1
        ctx.record("filter", f"{label}, {share:.0%} allowed: <= {limit}x the unfiltered query", f"{r / base:.2f}x",
                   r / base <= limit and check.startswith("ok"))
        ctx.record("filter", f"{label}, {share:.0%} allowed: faster than FAISS with IDSelectorBitmap",
                   f"{f / r:.2f}x", f / r > 1.0 and check.startswith("ok"))
        out.append([label, f"{share:.0%} allowed", got["method_used"], fmt_ms(r * 1e3), fmt_ms(f * 1e3),
                    fmt_ratio(f / r), f"{r / base:.2f}x", check])
    rng_t = t["rivezor range (~100 rows)"].median
    got = engine.query_range_arrays(q, threshold)
    ctx.record("filter", f"{label}: range query ({len(got['indices'])} rows) <= 1.1x the k=10 query",
               f"{rng_t / base:.2f}x", rng_t / base <= 1.1 and len(got["indices"]) >= 100)
    out.append([label, f"range, {len(got['indices'])} rows", got["method_used"], fmt_ms(rng_t * 1e3), "-", "-",
                f"{rng_t / base:.2f}x", "ok" if len(got["indices"]) >= 100 else "WRONG (too few rows)"])
    del engine, index, X
    gc.collect()


def _batch_cells(ctx, rows, nq, out):
    metric, dims, k = "cosine", 256, 10
    path = make_index(ctx, "gauss", rows, dims, metric, 22)
    X = load_matrix(path)
    engine = ctx.open_engine(path)
    index = faiss_index(ctx, X, metric)
    Q = make_queries(nq, dims, metric, 42)
    mask = _mask(rows, 0.1, 8)
    bitmap, keep_b = _faiss_params(ctx, mask, "bitmap")
    batch, keep_i = _faiss_params(ctx, mask, "batch")
    contenders = {"rivezor unfiltered": lambda: engine.query_batch_arrays(Q, k),
                  "rivezor filtered": lambda: engine.query_batch_filtered_arrays(Q, k, mask),
                  "FAISS bitmap": lambda: index.search(Q, k, params=bitmap),
                  "FAISS batch": lambda: index.search(Q, k, params=batch)}
    t = time_alternating(contenders, ctx.warmup(1), ctx.repeats(5, 3), pause=ctx.pause())
    got = engine.query_batch_filtered_arrays(Q, k, mask)
    check = check_batch(X, Q, got["indices"], index.search(Q, k, params=bitmap)[1], metric)
    r, base = t["rivezor filtered"].median, t["rivezor unfiltered"].median
    best = min(t["FAISS bitmap"].median, t["FAISS batch"].median)
    label = f"{nq} queries, {rows}x{dims} {metric}, 10% allowed"
    ctx.record("filter", f"{label}: <= 0.25x the unfiltered batch", f"{r / base:.2f}x",
               r / base <= 0.25 and check.startswith("ok"))
    ctx.record("filter", f"{label}: faster than FAISS with an ID selector", f"{best / r:.2f}x",
               best / r > 1.0 and check.startswith("ok"))
    out.append([label, "shared mask", got["method_used"][0], fmt_ms(r * 1e3),
                f"{fmt_ms(t['FAISS bitmap'].ms)} / {fmt_ms(t['FAISS batch'].ms)}", fmt_ratio(best / r),
                f"{r / base:.2f}x", check])
    del engine, index, X, keep_b, keep_i
    gc.collect()


def _batch_range_cell(ctx, rows, nq, out):
    metric, dims = "cosine", 128
    path = make_index(ctx, "gauss", rows, dims, metric, 21)  # the batch suite's file
    X = load_matrix(path)
    engine = ctx.open_engine(path)
    index = faiss_index(ctx, X, metric)
    Q = make_queries(nq, dims, metric, 43)
    threshold = float(np.median(engine.query_batch_arrays(Q, 100)["scores"][:, -1]))  # about 100 rows a query
    contenders = {"rivezor": lambda: engine.query_batch_range_arrays(Q, threshold),
                  "FAISS range_search": lambda: index.range_search(Q, threshold)}
    t = time_alternating(contenders, ctx.warmup(1), ctx.repeats(5, 3), pause=ctx.pause())
    got = engine.query_batch_range_arrays(Q, threshold)
    f_lims, _, f_idx = index.range_search(Q, threshold)
    check = _range_check(X, Q, got["lims"], got["indices"], f_lims, f_idx, threshold, metric)
    r, f = t["rivezor"].median, t["FAISS range_search"].median
    label = f"{nq} queries, {rows}x{dims} {metric}, range"
    ctx.record("filter", f"{label} ({got['lims'][-1] / nq:.0f} rows a query): >= 1.5x FAISS range_search",
               f"{f / r:.2f}x", f / r >= 1.5 and check.startswith("ok"))
    out.append([label, f"{got['lims'][-1] / nq:.0f} rows a query", got["method_used"][0], fmt_ms(r * 1e3),
                fmt_ms(f * 1e3), fmt_ratio(f / r), "-", check])
    del engine, index, X
    gc.collect()


def suite_filter(ctx):
    section("filter: filtered top-k and range search beside FAISS IndexFlat (ID selectors, range_search)")
    if not ctx.require("filter", "PySearchEngine.query_filtered_arrays", "PySearchEngine.query_batch_range_arrays"):
        return
    out = []
    _single_cells(ctx, 20_000 if ctx.quick else 1_000_000, out)
    nq = 100 if ctx.quick else 1000
    _batch_cells(ctx, 20_000 if ctx.quick else 200_000, nq, out)
    _batch_range_cell(ctx, 10_000 if ctx.quick else 100_000, nq, out)
    print_table(["case", "cell", "path", "rivezor ms", "FAISS ms", "speed vs FAISS", "vs unfiltered",
                 "check vs FAISS"], out)
    print("vs unfiltered = the cell's time over the same engine's unfiltered call (k=10 for the range query)")
