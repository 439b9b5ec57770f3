# The five benchmark suites (open, single, batch, prepare, certified): each builds its data,
# times rivezor against its baselines in one alternating loop, checks the answers and prints a table.
import gc
import mmap
import os
import shutil

import numpy as np

from harness import (ChildSearcher, Timing, check_batch, faiss_index, fmt_ms, fmt_ratio, gbps,
                     engine_mapping, file_mappings, guarded, large_page_share, load_matrix, make_index, make_queries, numpy_topk, numpy_topk_rows, print_table,
                     same_topk, section, time_alternating, verdict)

from dask_suite import suite_dask  # noqa: E402,F401  (run.py finds every suite here)
from filter_suite import suite_filter  # noqa: E402,F401

LARGER_IS_BETTER = {"cosine": True, "dot": True, "euclidean": False}

# "label: share" of each single-query index mapping held in 2 MiB pages, printed under the table:
# a scan of 4 KiB pages pays a TLB miss per page, while the read-bandwidth reference and the
# other contenders read anonymous memory that the kernel usually backs with 2 MiB pages.
_mapping_notes = []


def _pct(x):
    return f"{100 * x:.0f}%"


# ----------------------------------------------------------------------------------------------
# open


@guarded
def suite_open(ctx):
    section("open: PySearchEngine(path) vs one single-threaded BLAKE3 pass over the same file")
    if not ctx.require("open", "PySearchEngine", faiss=False):
        return
    try:
        import blake3
    except ImportError as exc:
        print(f"skipped: not available (blake3: {exc})")
        ctx.record("open", "skipped: not available", "", None)
        return
    rows, dims = (20_000, 128) if ctx.quick else (1_000_000, 128)
    path = make_index(ctx, "gauss", rows, dims, "cosine", seed=11)  # the single suite's file
    size = os.path.getsize(path)

    def hash_file():
        with open(path, "rb") as f:
            mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        hasher = blake3.blake3(max_threads=1)
        hasher.update(mm)
        return mm, hasher.hexdigest()

    contenders = {"rivezor PySearchEngine(path)": lambda: ctx.open_engine(path),
                  "blake3 (1 thread, mmap)": hash_file}
    t = time_alternating(contenders, ctx.warmup(1), ctx.repeats(7, 5), pause=ctx.pause())

    engine = ctx.open_engine(path)
    check = "ok" if (engine.dims(), engine.rows()) == (dims, rows) else f"WRONG dims/rows {engine.dims()}x{engine.rows()}"
    if check == "ok" and ctx.has("PySearchEngine.query_exact_detailed"):
        digest = hash_file()[1]
        got = engine.query_exact_detailed(np.zeros(dims, dtype=np.float32), 1).index_hash
        check = "ok (digest = blake3)" if got == digest else f"WRONG digest {got}"
    del engine

    ratio = t["rivezor PySearchEngine(path)"].median / t["blake3 (1 thread, mmap)"].median
    rows_out = []
    for name, timing in t.items():
        rivezor = name.startswith("rivezor")
        rows_out.append([f"{rows}x{dims} ({size / 1e6:.0f} MB)", name, fmt_ms(timing.ms), timing.spread(),
                         f"{gbps(size, timing.median):.2f}", fmt_ratio(ratio) if rivezor else "1.00x",
                         check if rivezor else "-"])
    print_table(["index", "contender", "median ms", "min-max ms", "GB/s (file bytes)", "time / BLAKE3 time",
                 "check"], rows_out)
    ctx.record("open", "open <= 1.5x one BLAKE3 pass", f"{ratio:.2f}x", ratio <= 1.5 and check.startswith("ok"))


# ----------------------------------------------------------------------------------------------
# single


def _rivezor_single(engine, q, k):
    return lambda: engine.query_exact_arrays(q, k)


def _faiss_single(index, q, k):
    q2 = q.reshape(1, -1)
    return lambda: index.search(q2, k)


def _numpy_single(X, q, k, metric, half_norms=None):
    if metric == "euclidean":
        # ranking by ||x||^2/2 - x.q equals ranking by distance; the norms are kept from load time
        return lambda: numpy_topk(half_norms - X @ q, k, False)
    return lambda: numpy_topk(X @ q, k, True)


def _single_check(ctx, engine, index, X, queries, k, metric):
    """Hits of rivezor and NumPy against FAISS's on a few queries (up to ties)."""
    rz, npy = [], []
    half_norms = 0.5 * np.einsum("ij,ij->i", X, X) if metric == "euclidean" else None
    for q in queries:
        ref = index.search(q.reshape(1, -1), k)[1][0]
        rz.append(same_topk(X, q, engine.query_exact_arrays(q, k)["indices"], ref, metric))
        npy.append(same_topk(X, q, _numpy_single(X, q, k, metric, half_norms)(), ref, metric))

    def merge(results):
        bad = [r for r in results if not r[0]]
        return verdict(bad[0] if bad else (True, "same" if all(n == "same" for _, n in results) else "ties"))
    return merge(rz), merge(npy)


READ = "native read (engine's mapping)"


@guarded
def _single_case(ctx, label, rows, dims, metric, seed, k_values=(10,), repeats=None, inner=1):
    path = make_index(ctx, "gauss", rows, dims, metric, seed)
    X = load_matrix(path)
    before = file_mappings(path)
    engine = ctx.open_engine(path)
    # The reference streams the very pages the engine scans, through its own mapping.
    read = ctx.native().reader(engine_mapping(path, before, X.nbytes), X.nbytes)
    index = faiss_index(ctx, X, metric)
    queries = make_queries(3, dims, metric, seed)
    q = queries[0]
    half_norms = 0.5 * np.einsum("ij,ij->i", X, X) if metric == "euclidean" else None

    contenders = {}
    for k in k_values:
        contenders[f"rivezor k={k}"] = _rivezor_single(engine, q, k)
        contenders[f"FAISS k={k}"] = _faiss_single(index, q, k)
    contenders["NumPy k=10"] = _numpy_single(X, q, 10, metric, half_norms)
    contenders[READ] = read
    t = time_alternating(contenders, ctx.warmup(3), repeats or ctx.repeats(11, 5), inner=inner,
                         pause=ctx.pause())

    checks = {}
    for k in k_values:
        checks[f"rivezor k={k}"], npy = _single_check(ctx, engine, index, X, queries, k, metric)
        if k == 10:
            checks["NumPy k=10"] = npy
    methods = {k: engine.query_exact_arrays(q, k)["method_used"] for k in k_values}
    share = large_page_share(path)
    _mapping_notes.append(f"{label} {'n/a' if share is None else _pct(share)}")

    nbytes = X.nbytes
    read_t = t[READ].median
    out = []
    for name, timing in t.items():
        rate = gbps(nbytes, timing.median)
        if name == READ:
            out.append([label, name, f"{ctx.threads} threads, {ctx.native().simd}", fmt_ms(timing.ms), timing.spread(),
                        f"{rate:.2f}", "100%", "-", "-"])
            continue
        k = int(name.split("k=")[1])
        faiss_t = t.get(f"FAISS k={k}")
        speed = faiss_t.median / timing.median if faiss_t else None
        if name.startswith("rivezor"):
            path_name = methods[k]
        elif name.startswith("FAISS"):
            path_name = "IndexFlatL2" if metric == "euclidean" else "IndexFlatIP"
        else:
            path_name = "X @ q + argpartition"
        out.append([label, name, path_name, fmt_ms(timing.ms), timing.spread(), f"{rate:.2f}",
                    _pct(read_t / timing.median), fmt_ratio(speed), checks.get(name, "-")])
    del engine, index, X
    gc.collect()
    return t, out, checks


def _record_read_share(ctx, label, t, checks, k_values):
    for k in k_values:
        share = t[READ].median / t[f"rivezor k={k}"].median
        ctx.record("single", f"{label} k={k}: median query >= 90% of the native read",
                   f"{_pct(share)} ({fmt_ms(t[f'rivezor k={k}'].ms)} vs {fmt_ms(t[READ].ms)} ms)",
                   share >= 0.9 and checks[f"rivezor k={k}"].startswith("ok"))


@guarded
def suite_single(ctx):
    section("single: one query, default path")
    if not ctx.require("single", "PySearchEngine.query_exact_arrays"):
        return
    big = 20_000 if ctx.quick else 1_000_000
    small = 2_000 if ctx.quick else 5_000
    all_rows = []
    for metric, seed in (("cosine", 11), ("euclidean", 12)):
        label = f"{big}x128 {metric}"
        res = _single_case(ctx, label, big, 128, metric, seed, k_values=(10, 1000))
        if not res:
            continue
        t, out, checks = res
        all_rows += out
        r10, f10 = t["rivezor k=10"].median, t["FAISS k=10"].median
        ctx.record("single", f"{label}: >= 1.0x FAISS speed", f"{f10 / r10:.2f}x",
                   f10 / r10 >= 1.0 and checks["rivezor k=10"].startswith("ok"))
        _record_read_share(ctx, label, t, checks, (10, 1000))
        if metric == "cosine":
            r1000 = t["rivezor k=1000"].median
            ctx.record("single", f"{label}: k=1000 time <= 1.3x k=10 time", f"{r1000 / r10:.2f}x",
                       r1000 / r10 <= 1.3 and checks["rivezor k=1000"].startswith("ok"))
    res = _single_case(ctx, f"{small}x128 cosine", small, 128, "cosine", 13, repeats=ctx.repeats(31, 11),
                       inner=10 if ctx.quick else 50)
    if res:
        t, out, checks = res
        all_rows += out
        r, f = t["rivezor k=10"].median, t["FAISS k=10"].median
        ctx.record("single", f"{small}x128 cosine: latency <= FAISS", f"{r * 1e3:.3f} ms vs {f * 1e3:.3f} ms",
                   r <= f and checks["rivezor k=10"].startswith("ok"))
    if all_rows:
        print_table(["case", "contender", "path", "median ms", "min-max ms", "GB/s (matrix bytes)",
                     "% native read", "speed vs FAISS", "check vs FAISS"], all_rows)
        print("% native read = the native reader's median time over the contender's, the reader streaming "
              "the engine's own mapping of the index on the same threads")
        print("rivezor's index mapping in 2 MiB pages: " + "; ".join(_mapping_notes))


# ----------------------------------------------------------------------------------------------
# batch


def _numpy_batch(X, Q, k, metric, half_norms=None, block=128):
    def run():
        out = np.empty((len(Q), k), dtype=np.int64)
        for s in range(0, len(Q), block):
            S = Q[s:s + block] @ X.T
            if metric == "euclidean":
                S = half_norms[None, :] - S
            out[s:s + block] = numpy_topk_rows(S, k, LARGER_IS_BETTER[metric])
        return out
    return run


def _numpy_products(X, Q, block=8192):
    """NumPy's sgemm over the same products, into one reused buffer, nothing selected: what the
    best BLAS in the process takes for the arithmetic alone (a limit, not an answer)."""
    out = np.empty((len(Q), block), dtype=np.float32)

    def run():
        for s in range(0, len(X), block):
            part = X[s:s + block]
            np.matmul(Q, part.T, out=out[:, :len(part)])
        return out
    return run


SGEMM = "NumPy sgemm alone (no selection)"


def _fma_names(native):
    """Row names of the FMA runs, as the native library reports them: (native width, 16 lanes)."""
    return (f"FMA peak (native, {native.chains} chains x {native.lanes} lanes)",
            f"FMA peak (native, {native.chains} chains x 16 lanes)")


@guarded
def _batch_case(ctx, kind, rows, dims, metric, nq, k, seed, targets):
    label = f"{rows}x{dims} {metric}{' (embedding-like)' if kind == 'embed' else ''} k={k}"
    path = make_index(ctx, kind, rows, dims, metric, seed)
    X = load_matrix(path)
    engine = ctx.open_engine(path)
    index = faiss_index(ctx, X, metric)
    near = X[::max(1, rows // 4096)] if kind == "embed" else None
    Q = make_queries(nq, dims, metric, seed, near=near)
    half_norms = 0.5 * np.einsum("ij,ij->i", X, X) if metric == "euclidean" else None
    native = ctx.native()
    FMA, FMA16 = _fma_names(native)
    contenders = {"rivezor": lambda: engine.query_batch_arrays(Q, k),
                  "FAISS": lambda: index.search(Q, k),
                  "NumPy": _numpy_batch(X, Q, k, metric, half_norms),
                  SGEMM: _numpy_products(X, Q),
                  FMA: native.fma_peak()}
    if native.has_avx512:
        contenders[FMA16] = native.fma_peak(16)
    t = time_alternating(contenders, ctx.warmup(1), ctx.repeats(5, 3), pause=ctx.pause())

    ref = index.search(Q, k)[1]
    got = engine.query_batch_arrays(Q, k)
    checks = {"rivezor": check_batch(X, Q, got["indices"], ref, metric),
              "NumPy": check_batch(X, Q, contenders["NumPy"](), ref, metric)}
    methods = ",".join(sorted(set(got["method_used"])))
    flops = 2.0 * nq * rows * dims
    peak = native.fma_flops() / t[FMA].median / 1e9
    peak16 = native.fma_flops(16) / t[FMA16].median / 1e9 if FMA16 in t else None
    out = []
    for name, timing in t.items():
        limit = name in (FMA, FMA16)
        gf = (native.fma_flops(16 if name == FMA16 else None) if limit else flops) / timing.median / 1e9
        path_name = {"rivezor": methods, "FAISS": "IndexFlatL2.search" if metric == "euclidean" else "IndexFlatIP.search",
                     "NumPy": "Q @ X.T + argpartition", SGEMM: "Q @ X[rows].T, 8192 rows a call",
                     FMA: f"{ctx.threads} threads",
                     FMA16: f"{ctx.threads} threads"}[name]
        # No 16-lane column where there is no 16-lane form (no AVX-512, or NEON).
        wide = [_pct(gf / peak16) if peak16 else "-"] if native.has_avx512 else []
        out.append([label, name, path_name, fmt_ms(timing.ms), timing.spread(),
                    "-" if limit else f"{gbps(X.nbytes, timing.median):.2f}", f"{gf:.1f}", _pct(gf / peak),
                    *wide,
                    "-" if limit else fmt_ratio(t["FAISS"].median / timing.median),
                    "-" if limit or name == SGEMM else fmt_ratio(t[SGEMM].median / timing.median),
                    checks.get(name, "-")])
    speed = t["FAISS"].median / t["rivezor"].median
    ok = checks["rivezor"].startswith("ok")
    share = flops / t["rivezor"].median / 1e9 / peak
    for min_speed, min_share in targets:
        ctx.record("batch", f"{nq} queries, {label}: >= {min_speed:.2f}x FAISS speed", f"{speed:.2f}x",
                   speed >= min_speed and ok)
        if min_share is not None:
            ctx.record("batch", f"{nq} queries, {label}: >= {_pct(min_share)} of the measured "
                       f"{native.lanes}-lane FMA peak",
                       f"{_pct(share)} of {peak:.1f} GFLOP/s" + (f" ({_pct(share * peak / peak16)} of the 16-lane "
                                                                 f"{peak16:.1f})" if peak16 else ""),
                       share >= min_share and ok)
    del engine, index, X
    gc.collect()
    return out


@guarded
def suite_batch(ctx):
    nq = 100 if ctx.quick else 1000
    section(f"batch: {nq} queries, default path")
    if not ctx.require("batch", "PySearchEngine.query_batch_arrays"):
        return
    # (kind, rows, dims, metric, k, [(min speed vs FAISS, min share of the measured FMA peak)])
    cases = ([("gauss", 10_000, 128, "cosine", 10, [(1.5, 0.7)]), ("gauss", 20_000, 256, "dot", 10, [(1.15, None)]),
              ("gauss", 10_000, 128, "euclidean", 10, [(1.5, 0.7)]),
              ("embed", 24_000, 256, "euclidean", 100, [(1.2, None)]), ("embed", 20_000, 768, "dot", 100, [(1.2, None)])]
             if ctx.quick else
             [("gauss", 100_000, 128, "cosine", 10, [(1.5, 0.7)]), ("gauss", 200_000, 768, "dot", 10, [(1.15, None)]),
              ("gauss", 100_000, 128, "euclidean", 10, [(1.5, 0.7)]),
              ("embed", 240_000, 256, "euclidean", 100, [(1.2, None)]),
              ("embed", 200_000, 768, "dot", 100, [(1.2, None)])])
    rows_out = []
    for i, (kind, rows, dims, metric, k, targets) in enumerate(cases):
        out = _batch_case(ctx, kind, rows, dims, metric, nq, k, 21 + i, targets)
        rows_out += out or []
    if rows_out:
        native = ctx.native()
        wide = ["% 16-lane FMA peak"] if native.has_avx512 else []
        print_table(["case", "contender", "path", "median ms", "min-max ms", "GB/s (matrix bytes)", "GFLOP/s",
                     f"% {native.lanes}-lane FMA peak", *wide, "speed vs FAISS", "speed vs sgemm alone",
                     "check vs FAISS"], rows_out)
        runs = (f"{native.lanes}-lane ({native.simd}) and 16-lane (AVX-512) FMA chains in the same loop; the targets "
                f"use the {native.lanes}-lane one" if native.has_avx512 else
                f"{native.lanes}-lane ({native.simd}) FMA chains in the same loop, the one the targets use "
                f"(no wider form here)")
        print(f"GFLOP/s = 2 x queries x rows x dims / time; the FMA peaks are native runs of independent {runs}. "
              f"'sgemm alone' is NumPy's BLAS computing the same products with no selection. "
              f"Nominal {native.lanes}-lane peak for comparison: {ctx.cpu()['peak_formula']}")


# ----------------------------------------------------------------------------------------------
# prepare


@guarded
def suite_prepare(ctx):
    section("prepare: py_prepare_bin_from_embeddings vs numpy.save + os.fsync")
    if not ctx.require("prepare", "py_prepare_bin_from_embeddings", faiss=False):
        return
    rows, dims = (50_000, 128) if ctx.quick else (1_000_000, 128)
    emb = np.random.default_rng(31).standard_normal((rows, dims), dtype=np.float32)
    outdir = os.path.join(ctx.cache_dir, f"prepare_out_{os.getpid()}")
    os.makedirs(outdir, exist_ok=True)
    prep = ctx.rivezor.py_prepare_bin_from_embeddings
    npy_path = os.path.join(outdir, "baseline.npy")
    paths = {"cos": os.path.join(outdir, "bench_cos_f32.bin"), "dot": os.path.join(outdir, "bench_dot_f32.bin")}

    def numpy_save():
        with open(npy_path, "wb") as f:
            np.save(f, emb)
            f.flush()
            os.fsync(f.fileno())

    def remover(path):
        # every contender writes a fresh file: replacing an old one would add the cost of freeing it
        return lambda: os.path.exists(path) and os.remove(path)

    contenders = {
        "rivezor cosine, normalised": lambda: prep(emb, dims, rows, "bench_cos", "f32", normalize=True,
                                                   metric="cosine", output_dir=outdir),
        "rivezor dot, not normalised": lambda: prep(emb, dims, rows, "bench_dot", "f32", normalize=False,
                                                    metric="dot", output_dir=outdir),
        "numpy.save + os.fsync": numpy_save,
    }
    before = {"rivezor cosine, normalised": remover(paths["cos"]), "rivezor dot, not normalised": remover(paths["dot"]),
              "numpy.save + os.fsync": remover(npy_path)}
    try:
        t = time_alternating(contenders, ctx.warmup(1), ctx.repeats(5, 3), before=before,
                             pause=ctx.pause())
        # The files of the last repeat are checked: header, then the body bit for bit (dot) or
        # against NumPy's unit rows (cosine).
        checks = {}
        for key, name, metric_id in (("dot", "rivezor dot, not normalised", 1), ("cos", "rivezor cosine, normalised", 0)):
            header = np.fromfile(paths[key], dtype="<u4", count=3).tolist()
            body = np.fromfile(paths[key], dtype="<f4", offset=12)
            if header != [dims, rows, metric_id] or body.size != rows * dims:
                checks[name] = f"WRONG header {header}"
                continue
            body = body.reshape(rows, dims)
            want = emb if key == "dot" else emb / np.linalg.norm(emb.astype(np.float64), axis=1, keepdims=True)
            good = np.array_equal(body, want) if key == "dot" else np.allclose(body, want, rtol=1e-5, atol=1e-6)
            checks[name] = "ok" if good else "WRONG body"
    finally:
        shutil.rmtree(outdir, ignore_errors=True)

    base = t["numpy.save + os.fsync"].median
    out = []
    for name, timing in t.items():
        out.append([f"{rows}x{dims}", name, fmt_ms(timing.ms), timing.spread(), f"{gbps(emb.nbytes, timing.median):.2f}",
                    fmt_ratio(timing.median / base), checks.get(name, "-")])
    print_table(["matrix", "contender", "median ms", "min-max ms", "GB/s (matrix bytes)", "time / numpy.save time",
                 "check"], out)
    for name, limit in (("rivezor cosine, normalised", 1.5), ("rivezor dot, not normalised", 1.2)):
        r = t[name].median / base
        ctx.record("prepare", f"{name}: <= {limit}x numpy.save + fsync", f"{r:.2f}x",
                   r <= limit and checks[name] == "ok")


# ----------------------------------------------------------------------------------------------
# certified


@guarded
def suite_certified(ctx):
    section("certified: query_exact_certified on clustered cosine data, k=10")
    if not ctx.require("certified", "PySearchEngine.query_exact_certified", "PySearchEngine.query_exact_arrays",
                       faiss=False):
        return
    rows, dims, k = (20_000, 128, 10) if ctx.quick else (1_000_000, 128, 10)
    path = make_index(ctx, "clustered", rows, dims, "cosine", seed=41)
    X = load_matrix(path)
    engine = ctx.open_engine(path)
    queries = make_queries(2 if ctx.quick else 3, dims, "cosine", 41, near=X[::max(1, rows // 4096)])
    child = ChildSearcher(ctx, path, queries, k, threads=1)
    out, worst = [], None
    try:
        for i, q in enumerate(queries):
            contenders = {
                "certified block_size=64": lambda q=q: engine.query_exact_certified(q, k),
                "certified block_size=16": lambda q=q: engine.query_exact_certified(q, k, 16),
                f"plain query_exact ({ctx.threads} threads)": lambda q=q: engine.query_exact_arrays(q, k),
                "exact scan, 1 thread (child process)": lambda i=i: child.run(i),
            }
            reps = ctx.repeats(7, 3)
            t = time_alternating(contenders, ctx.warmup(1), reps, pause=ctx.pause())
            # the child's own clock, without the pipe round trip
            t["exact scan, 1 thread (child process)"] = Timing(child.child_times[-reps:])

            ref = numpy_topk(X @ q, k, True)
            plain = engine.query_exact_arrays(q, k)
            rows_info = {f"plain query_exact ({ctx.threads} threads)": (plain["method_used"], "-", "-", "-",
                                                                       verdict(same_topk(X, q, plain["indices"], ref, "cosine")))}
            child_out = child.run(i)
            rows_info["exact scan, 1 thread (child process)"] = (child_out["method"], "-", "-", "-",
                                                                verdict(same_topk(X, q, child_out["idx"], ref, "cosine")))
            for name, bs in (("certified block_size=64", 64), ("certified block_size=16", 16)):
                res = engine.query_exact_certified(q, k, bs)
                cert = res["certificate"]
                idx = [h["idx"] for h in res["results"]]
                pruned = cert["pruned_candidates"] / cert["total_candidates"]
                rows_info[name] = (res["method_used"], f"{100 * pruned:.2f}%", f"{cert['full_evaluated']}",
                                   str(cert["safe"]), verdict(same_topk(X, q, idx, ref, "cosine")))
            single = t["exact scan, 1 thread (child process)"].median
            for name, timing in t.items():
                method, pruned, full, safe, check = rows_info[name]
                out.append([f"q{i}", name, method, fmt_ms(timing.ms), timing.spread(), f"{gbps(X.nbytes, timing.median):.2f}",
                            fmt_ratio(timing.median / single), pruned, full, safe, check])
            ratio = t["certified block_size=64"].median / single
            ok = rows_info["certified block_size=64"][4].startswith("ok") and rows_info["certified block_size=64"][3] == "True"
            if worst is None or ratio > worst[0] or not ok:
                worst = (ratio, ok, rows_info["certified block_size=64"][1], t["certified block_size=64"].median
                         / t[f"plain query_exact ({ctx.threads} threads)"].median)
    finally:
        child.close()
        del engine, X
        gc.collect()
    print_table(["query", "contender", "path", "median ms", "min-max ms", "GB/s (matrix bytes)",
                 "time / 1-thread scan", "pruned", "full evaluated", "safe", "check vs NumPy"], out)
    ctx.record("certified", f"{rows}x{dims} clustered cosine: certified <= 3x a 1-thread exact scan (worst query)",
               f"{worst[0]:.2f}x (pruned {worst[2]}, {worst[3]:.2f}x the plain search)", worst[0] <= 3.0 and worst[1])
