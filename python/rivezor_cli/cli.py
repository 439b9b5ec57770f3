# The `rivezor` command: argument parsing, the four commands, and the one place where
# failures become a message on standard error and an exit status instead of a traceback.
from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np

import rivezor
from rivezor_cli import bigann, groundtruth, index_report, search, truth
from rivezor_cli.progress import Progress

# A few queries are shown as a table; more than this many need --out.
TABLE_LIMIT = 20

EXIT_FAILURE = 1  # the library or a file refused the input; verify: fingerprints differ
EXIT_USAGE = 2  # the command line itself is wrong (argparse uses the same status)

METRICS_HELP = ("cosine (also cos, norm_cosine, normalized_cosine, normalized-cosine), "
                "dot (dotproduct, dot_product) or euclidean (l2, euclidian); any letter case")


class UsageError(ValueError):
    """A request the command line cannot carry out as given."""


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def _load_float32(path: str, prog: str) -> Any:
    array, note = search.as_float32(search.load_npy(path), path)
    if note is not None:
        print(f"{prog}: note: {note}", file=sys.stderr)
    return array


def _load_matrix(path: str) -> Any:
    """A vector file as it is (8-bit values convert exactly, block by block, later), or a .npy
    as float32 with the conversion noted."""
    if bigann.vector_suffix(path):
        return bigann.open_vectors(path)
    matrix = _load_float32(path, "rivezor groundtruth")
    return matrix.reshape(1, -1) if matrix.ndim == 1 else matrix


def _load_allow(path: str | None, engine: rivezor.PySearchEngine) -> Any:
    """The allow-set of ALLOW.npy, checked by the library (a search of no queries) so that its
    refusal names this file rather than the queries."""
    if path is None:
        return None
    allow = search.load_npy(path)
    search.library(path, lambda: engine.query_batch_filtered_arrays(np.zeros((0, engine.dims()), np.float32), 0,
                                                                    allow))
    return allow


def cmd_prepare(args: argparse.Namespace) -> int:
    embeddings = _load_float32(args.embeddings, "rivezor prepare")
    rows, dims = (embeddings.shape if embeddings.ndim == 2 else (0, 0))
    try:
        path = rivezor.py_prepare_bin_from_embeddings(
            embeddings, dims, rows, args.name, args.level, normalize=args.normalize, metric=args.metric,
            output_dir=args.output_dir)
    except (ValueError, TypeError, OverflowError) as err:
        raise index_report.naming(args.embeddings, err) from None
    print(path)
    return 0


def cmd_info(args: argparse.Namespace) -> int:
    info = index_report.describe(args.index, check_rows=not args.no_row_check)
    unit = index_report.unit_rows_text(info.norms) if not args.no_row_check else "not checked"
    if args.json:
        record: dict[str, Any] = {
            "path": info.path, "dims": info.dims, "rows": info.rows, "metric": info.metric,
            "file_size": info.file_size, "fingerprint": info.fingerprint, "unit_rows": unit}
        print(json.dumps(record, indent=2))
        return 0
    size = f"{info.file_size} bytes"
    extra = info.file_size - info.matrix_bytes
    size += f" (12-byte header + {info.rows} x {info.dims} float32"
    size += f" + {extra} bytes after the matrix)" if extra else ")"
    for key, value in (("path", info.path), ("dims", info.dims), ("rows", info.rows), ("metric", info.metric),
                       ("file size", size), ("fingerprint", info.fingerprint), ("unit rows", unit)):
        print(f"{key:<12} {value}")
    return 0


def cmd_query(args: argparse.Namespace) -> int:
    engine = index_report.open_engine(args.index)
    queries = _load_float32(args.queries, "rivezor query")
    count = queries.shape[0] if queries.ndim == 2 else 1
    if args.out is None and count > TABLE_LIMIT:
        raise UsageError(f"{args.queries}: {count} queries; a table is printed for at most {TABLE_LIMIT}, "
                         f"pass --out PREFIX to write PREFIX.indices.npy and PREFIX.scores.npy")
    show = args.progress if args.progress is not None else (sys.stderr.isatty() and count > search.SLICE_QUERIES)
    progress = Progress(count, "queries", sys.stderr) if show else None
    allow = _load_allow(args.allow, engine)
    if args.threshold is not None:
        return _query_range(args, engine, queries, count, allow, progress)
    output: search.TableOutput | search.FileOutput = (
        search.TableOutput() if args.out is None else search.FileOutput(args.out))
    try:
        search.answer(engine, queries, args.k, args.queries, output.start, progress, allow)
        output.commit()
    finally:
        output.discard()
        if progress is not None:
            progress.close()  # ends the bar's line before any message
    print("\n".join(output.lines()))
    return 0


def _query_range(args: argparse.Namespace, engine: rivezor.PySearchEngine, queries: Any, count: int,
                 allow: Any, progress: Progress | None) -> int:
    output: search.RangeTable | truth.TruthFiles = (
        search.RangeTable() if args.out is None else truth.TruthFiles(args.out, ranged=True, prefix=True))
    try:
        write, finish = output.ranged(count)
        search.answer_range(engine, queries, args.threshold, args.queries, write, progress, allow)
        finish()
        output.commit({"kind": "range", "threshold": args.threshold})
    finally:
        output.discard()
        if progress is not None:
            progress.close()
    print("\n".join(output.lines() if isinstance(output, search.RangeTable) else output.paths))
    return 0


def cmd_groundtruth(args: argparse.Namespace) -> int:
    if args.metric is not None and not groundtruth.is_matrix(args.base):
        raise UsageError(f"{args.base}: an index file fixes its metric; --metric applies to matrix bases only")
    try:
        files = truth.TruthFiles(args.out, ranged=args.threshold is not None)
    except ValueError as err:
        raise UsageError(str(err)) from None
    queries = _load_matrix(args.queries)
    base_matrix = _load_matrix(args.base) if groundtruth.is_matrix(args.base) else None
    with groundtruth.open_base(args.base, base_matrix, args.metric,
                               os.path.dirname(os.path.abspath(args.out))) as base:
        allow = _load_allow(args.allow, base.engine)
        progress = Progress(queries.shape[0], "queries", sys.stderr) if args.progress else None
        try:
            groundtruth.compute(base.engine, queries, args.queries, files, k=args.k, threshold=args.threshold,
                                allow=allow, progress=progress)
            record = {
                "kind": "top-k" if args.threshold is None else "range",
                "base": {"path": os.path.abspath(args.base), "blake3": base.fingerprint,
                         "rows": base.engine.rows(), "dims": base.engine.dims()},
                "queries": {"path": os.path.abspath(args.queries), "blake3": truth.fingerprint(args.queries),
                            "count": queries.shape[0]},
                "allow": None if args.allow is None else {"path": os.path.abspath(args.allow),
                                                          "blake3": truth.fingerprint(args.allow)},
                "metric": base.metric, "scores": truth.SCORES[base.metric], "k": args.k, "threshold": args.threshold,
                "tie_rule": truth.TIE_RULE, "version": truth.version()}
            files.commit(record)
        finally:
            files.discard()
            if progress is not None:
                progress.close()
    print("\n".join([*files.paths, files.record_path]))
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    expected = args.hash.strip().lower()
    if len(expected) != 64 or any(c not in "0123456789abcdef" for c in expected):
        raise UsageError(f"--hash must be 64 hexadecimal digits (a BLAKE3 fingerprint), got {args.hash!r}")
    _, actual = index_report.engine_facts(index_report.open_engine(args.index))
    if actual != expected:
        print(f"{args.index}: fingerprint mismatch: expected {expected}, file has {actual}", file=sys.stderr)
        return EXIT_FAILURE
    print(f"{args.index}: OK {actual}")
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="rivezor", description="Prepare, inspect, query and verify rivezor index files.",
        epilog="Exit status: 0 on success, 1 when the input is refused (or verify finds another fingerprint), "
               "2 for a wrong command line.")
    parser.add_argument("--version", action="version", version=f"rivezor {truth.version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser("prepare", help="write an index file from a .npy matrix",
                            description="Write an index file from a 2-D .npy matrix and print its path. A C-ordered "
                                        "float32 matrix is memory-mapped, not loaded; other float or integer "
                                        "matrices are converted to one first, with a note. The file is "
                                        "NAME_LEVEL.bin in the output directory.")
    p.add_argument("embeddings", metavar="EMBEDDINGS.npy", help="2-D float array, one row per vector")
    p.add_argument("name", metavar="NAME", help="base of the file name (letters, digits, - and _ are kept)")
    p.add_argument("--metric", default="cosine", help=f"{METRICS_HELP}; default cosine")
    p.add_argument("--normalize", action=argparse.BooleanOptionalAction, default=False,
                   help="store rows scaled to unit length (always done for cosine); default off")
    p.add_argument("--level", default="f32",
                   help="f8, f16, f32 or f64: the file-name suffix only, rows are always stored as float32; "
                        "default f32")
    p.add_argument("--output-dir", metavar="DIR", default=None,
                   help="directory for the index (created if missing); default ~/.zarir/indexes")
    p.set_defaults(run=cmd_prepare)

    p = commands.add_parser("info", help="describe an index file",
                            description="Print the dimension, row count, metric, file size and BLAKE3 fingerprint "
                                        "of an index, and whether its rows are unit length (read in slices).")
    p.add_argument("index", metavar="INDEX.bin")
    p.add_argument("--json", action="store_true", help="print one JSON object instead of lines")
    p.add_argument("--no-row-check", action="store_true", help="skip the pass over the rows (unit length)")
    p.set_defaults(run=cmd_info)

    p = commands.add_parser("query", help="search an index with queries from a .npy file",
                            description=f"Answer the queries of a .npy file (1-D: one query; 2-D: one per row; "
                                        f"float32, or converted to it). Up to {TABLE_LIMIT} queries print a table; "
                                        f"with --out the hits go to PREFIX.indices.npy (uint64) and "
                                        f"PREFIX.scores.npy (float32), one row per query, best first, and "
                                        f"PREFIX.results.json names both with their sizes and SHA-256 digests.")
    p.add_argument("index", metavar="INDEX.bin")
    p.add_argument("queries", metavar="QUERIES.npy")
    want = p.add_mutually_exclusive_group(required=True)
    want.add_argument("-k", type=_non_negative, metavar="K",
                      help="hits per query; fewer come back when the index has fewer rows (or fewer are allowed), "
                           "none for 0; with --allow and --out, short rows are padded with row 2**64-1 and score NaN")
    want.add_argument("--threshold", type=float, metavar="T",
                      help="every row scoring at least T (cosine, dot) or within squared distance T (euclidean), "
                           "best first; --out then writes PREFIX.lims.npy (queries + 1 offsets: query i's hits "
                           "are lims[i]:lims[i+1]), PREFIX.indices.npy and PREFIX.scores.npy")
    p.add_argument("--allow", metavar="ALLOW.npy",
                   help="search only these rows: a bool mask of length rows, or row numbers (any integer type)")
    p.add_argument("--out", metavar="PREFIX", help="write the result arrays instead of a table")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar on standard error; default: only when it is a terminal and the run is long")
    p.set_defaults(run=cmd_query)

    p = commands.add_parser("groundtruth", help="exact answers of a query set, in the benchmarks' file formats",
                            description="Search every query of QUERIES against BASE and write the exact answers "
                                        "to FILE: the benchmarks' ground-truth file for FILE.bin (int32 count, "
                                        "int32 k, int32 ids, float32 scores; ids -1 and NaN pad short answers) or "
                                        "FILE.indices.npy (uint64) and FILE.scores.npy (float32) for FILE.npy, "
                                        "plus FILE.json recording BLAKE3 fingerprints of the inputs, the metric, k, "
                                        "the tie rule and the version. BASE is an index file, or a matrix (.npy "
                                        "float32, .fbin, .u8bin or .i8bin; 8-bit values convert exactly to float32) "
                                        "that is first written as a temporary index file beside FILE, with "
                                        "--metric, and removed afterwards. QUERIES is a .npy or vector file; it is "
                                        "read and answered in blocks, so memory stays bounded.")
    p.add_argument("base", metavar="BASE")
    p.add_argument("queries", metavar="QUERIES")
    want = p.add_mutually_exclusive_group(required=True)
    want.add_argument("-k", type=_non_negative, metavar="K", help="hits per query")
    want.add_argument("--threshold", type=float, metavar="T",
                      help="range ground truth instead: every row scoring at least T (cosine, dot) or within "
                           "squared distance T (euclidean). FILE.bin gets int32 count, int32 total, int32 hits per "
                           "query, int32 ids, float32 scores; FILE.npy gets FILE.lims.npy (count + 1 offsets), "
                           "FILE.indices.npy and FILE.scores.npy")
    p.add_argument("--out", required=True, metavar="FILE", help="FILE.bin or FILE.npy, as above")
    p.add_argument("--metric", default=None,
                   help=f"for a matrix base: {METRICS_HELP}; default cosine. An index file fixes its own")
    p.add_argument("--allow", metavar="ALLOW.npy",
                   help="search only these rows: a bool mask of length rows, or row numbers (any integer type)")
    p.add_argument("--progress", action="store_true", help="progress bar on standard error")
    p.set_defaults(run=cmd_groundtruth)

    p = commands.add_parser("verify", help="check an index file's BLAKE3 fingerprint",
                            description="Exit with status 0 only if the file's BLAKE3 fingerprint is HEX.")
    p.add_argument("index", metavar="INDEX.bin")
    p.add_argument("--hash", required=True, metavar="HEX", help="the expected fingerprint, 64 hexadecimal digits")
    p.set_defaults(run=cmd_verify)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    prog = f"rivezor {args.command}"
    try:
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`| head`); say nothing more on a closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except UsageError as err:
        print(f"{prog}: error: {err}", file=sys.stderr)
        return EXIT_USAGE
    except (ValueError, OSError, MemoryError) as err:
        print(f"{prog}: error: {err}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
