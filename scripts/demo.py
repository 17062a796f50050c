"""`make demo`: starts the local stand-in of the hosted annealing service,
runs every example against it (TARNWELL_URL holds its url) and stops it
afterwards, also when an example fails or Ctrl+C ends the run.

    python3 scripts/demo.py [FOLDER]     # the examples of FOLDER, default examples/

Run with the environment's interpreter (`make demo` takes the one the set-up
installed into: .venv/bin/python unless another environment was given).
"""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main(argv):
    folder = Path(argv[0]) if argv else ROOT / "examples"
    examples = sorted(folder.glob("*.py"))
    standin = subprocess.Popen([sys.executable, "-m", "tarnwell_standin"], cwd=ROOT,
                               stdout=subprocess.PIPE, text=True)
    failed = []
    try:
        url = standin.stdout.readline().strip()
        if not url.startswith("http"):
            print("demo: the stand-in of the hosted service did not start", file=sys.stderr)
            return 1
        print(f"== the stand-in of the hosted service runs at {url}", flush=True)
        env = {**os.environ, "TARNWELL_URL": url}
        for example in examples:
            print(f"== {example.relative_to(ROOT) if example.is_relative_to(ROOT) else example}", flush=True)
            if subprocess.call([sys.executable, str(example)], env=env) != 0:
                failed.append(example.name)
    finally:
        standin.terminate()
        try:
            standin.wait(timeout=10)
        except subprocess.TimeoutExpired:
            standin.kill()
            standin.wait()
        standin.stdout.close()
    if failed:
        print(f"demo: {len(failed)} of {len(examples)} examples failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    print(f"== {len(examples)} examples ran; the stand-in has stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
