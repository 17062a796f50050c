"""The request document of the hosted-service client for a 1,000,000-term
Binary quadratic objective with one-hot constraints.

kestrum builds and serialises the request itself (a dry run writing the
request dump, checks included). The peers, Python's json and orjson, only
serialise the same document, handed to them ready-made as Python objects read
back from kestrum's dump; building it is left out of their time. The gzip of
the body is compared with zlib at the same level. Prints peer time / kestrum
time: above 1 means kestrum is faster.
"""

import json
import os
import sys
import tempfile
import zlib

import numpy as np
import orjson

import kestrum
import kestrum_testing
from timing import best_of



def build_model(terms, rows=40, seed=0):
    rng = np.random.default_rng(seed)
    gen = kestrum.VariableGenerator()
    n = int(np.ceil(np.sqrt(2 * terms)))
    x = gen.array("Binary", n)
    q = np.triu(rng.uniform(-10, 10, size=(n, n)), 1)
    objective = x @ q @ x
    columns = n // rows
    grid = x[: rows * columns].reshape(rows, columns)
    constraints = kestrum.one_hot(grid, axis=1)
    for c in constraints:
        c.penalty  # generated before timing: the request sends what exists
    return objective, constraints


def main():
    terms = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    objective, constraints = build_model(terms)
    print(f"objective: {len(objective)} terms, {len(constraints)} one-hot constraints; "
          f"{kestrum_testing.thread_count() if hasattr(kestrum_testing, 'thread_count') else '?'} pool threads")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "request.json")
        client = kestrum.TarnwellClient()
        client.write_request_data = path
        ours, ours_median = best_of(lambda: client.solve(objective, constraints, dry_run=True))
        body = open(path, "rb").read()

    document = json.loads(body)
    assert json.loads(orjson.dumps(document)) == document
    peer_orjson, _ = best_of(lambda: orjson.dumps(document))
    peer_json, _ = best_of(lambda: json.dumps(document, separators=(",", ":")), repeats=2)
    print(f"request body: {len(body) / 1e6:.1f} MB")
    print(f"kestrum build + serialise + write: {ours * 1e3:.1f} ms (median {ours_median * 1e3:.1f} ms)")
    print(f"  orjson.dumps alone / kestrum: {peer_orjson / ours:.2f}")
    print(f"  json.dumps alone   / kestrum: {peer_json / ours:.2f}")

    level = 6  # zlib's default, the level of the request compression
    ours_gzip, _ = best_of(lambda: kestrum_testing.gzip(body, level), repeats=3)
    peer_gzip, _ = best_of(lambda: zlib.compress(body, level), repeats=3)
    assert zlib.decompress(kestrum_testing.gzip(body, level), 31) == body
    print(f"gzip level {level}: zlib.compress / kestrum: {peer_gzip / ours_gzip:.2f}")


if __name__ == "__main__":
    main()
