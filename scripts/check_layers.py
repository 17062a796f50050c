#!/usr/bin/env python3
"""Fails when a file under src/ includes one from a higher floor.

Floors, bottom to top (io, transport and result share one):
    module, core, array, constraint, model, {io, transport, result},
    embedding, solve, clients, bindings
A file may include files of its own floor or of lower floors. Each include is
written from src/ ("core/poly.hpp"); its first folder names its floor. The
precompiled headers at src/'s top belong to no floor and only include each
other. Prints one line per violation and exits 1; standard library only.
"""

import pathlib
import re
import sys

FLOORS = {
    "module": 0,
    "core": 1,
    "array": 2,
    "constraint": 3,
    "model": 4,
    "io": 5,
    "transport": 5,
    "result": 5,
    "embedding": 6,
    "solve": 7,
    "clients": 8,
    "bindings": 9,
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".hpp", ".cpp", ".h")


def floor_of(path: str):
    """The floor's folder of a path written from src/, or None for a top-level file."""
    parts = path.split("/")
    return parts[0] if len(parts) > 1 else None


def check(src: pathlib.Path) -> list:
    problems = []
    for file in sorted(p for p in src.rglob("*") if p.suffix in SOURCES):
        rel = file.relative_to(src).as_posix()
        own = floor_of(rel)
        if own is not None and own not in FLOORS:
            problems.append(f"src/{rel}: folder '{own}' is on no floor")
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            where = f"src/{rel}:{number}: #include \"{target}\""
            if not (src / target).is_file():
                problems.append(f"{where}: no such file under src/")
                continue
            other = floor_of(target)
            if other is None or own is None:
                if other != own:
                    problems.append(f"{where}: the precompiled headers and the floors do not include each other")
                continue
            if other not in FLOORS:
                problems.append(f"{where}: folder '{other}' is on no floor")
            elif FLOORS[other] > FLOORS[own]:
                problems.append(f"{where}: floor {own} ({FLOORS[own]}) includes floor {other} ({FLOORS[other]})")
    return problems


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
