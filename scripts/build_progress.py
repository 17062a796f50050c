"""Filters the output of `pip install -v` of the module (scripts/setup.sh) to
the build's progress: the build steps as ninja starts them ("[n/N] ..."),
under one heading and closed by a line once pip is done, so that a build with
nothing to do prints nothing; and from a failure on (a compiler's or CMake's
error, the build tool's own: ninja's and scikit-build-core's; pip's)
every line. Each line goes out as it comes in.

    pip install -v ... 2>&1 | python scripts/build_progress.py
"""

import re
import sys

STEP = re.compile(r"\s*\[[1-9][0-9]*/[0-9]+\] ")  # [0/N] is ninja's check of globbed folders
# The first line that says why a build stops; scikit-build-core colours its own when asked to.
FAILURE = re.compile(r"\s*(FAILED:|CMake Error|ERROR:|error:|ninja: (error|fatal|build stopped)"
                     r"|\*\*\* CMake \w+ failed)")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def main():
    sys.stdin.reconfigure(errors="replace")
    failed = started = False
    for line in sys.stdin:
        failed = failed or FAILURE.match(COLOUR.sub("", line)) is not None
        if failed:
            sys.stdout.write(line)
        elif STEP.match(line):
            if not started:
                sys.stdout.write("setup: building the module\n")
                started = True
            sys.stdout.write("  " + line.lstrip())
        else:
            continue
        sys.stdout.flush()
    if started and not failed:
        sys.stdout.write("setup: the module is built and installed\n")


if __name__ == "__main__":
    main()
