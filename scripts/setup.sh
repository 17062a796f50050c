#!/usr/bin/env bash
# Idempotent set-up: system packages, a virtual environment, pinned Python
# packages, then the build of the module into that environment. Quick when all
# is there.
#
# The environment is $PYTHON's own when $PYTHON is a virtual environment's
# interpreter (as `python3` is while one is active); otherwise .venv/ at the
# repository's root, made from $PYTHON. Nothing is installed into an interpreter
# outside a virtual environment (Debian's own is externally managed).
#
#     scripts/setup.sh               # set up
#     scripts/setup.sh --python      # only print the interpreter of the environment
#     scripts/setup.sh --build-dir   # only print the environment's build folder
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=.venv

# The interpreter of the environment: $PYTHON when it runs inside a virtual
# environment, else the one of .venv/.
env_python() {
  local own
  if own=$("$PYTHON" -c 'import sys; print(sys.executable if sys.prefix != sys.base_prefix else "")' 2>/dev/null) \
      && [ -n "$own" ]; then
    echo "$own"
  else
    echo "$PWD/$VENV/bin/python"
  fi
}

# The environment's own build folder: build/setup-<hash of its folder>-<wheel tag>, as
# scikit-build-core fills in {wheel_tag}. Two levels below the repository's root, as
# the one of `pip install .` (build/<wheel tag>), so that compile commands, with paths
# made relative by ccache, are the same in both and one cache serves both.
build_dir() {
  local prefix hash
  prefix=$(dirname "$(dirname "$(env_python)")")
  hash=$(printf '%s' "$prefix" | sha256sum | cut -c1-8)
  echo "build/setup-$hash-{wheel_tag}"
}

case "${1:-}" in
  --python) env_python; exit 0 ;;
  --build-dir) build_dir; exit 0 ;;
esac

DEBIAN_PACKAGES=(
  g++ make ccache pkg-config
  libfmt-dev xtensor-dev xtl-dev libboost1.81-dev libboost-json1.81-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libhdf5-dev libaec-dev
  libpcg-cpp-dev
  glpk-utils patch
  # Debian's python3 needs these for a virtual environment and for the build's
  # headers; another python3 brings its own, and they do no harm beside it.
  python3-venv python3-dev
)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

ENV_PYTHON=$(env_python)
if [ "$ENV_PYTHON" = "$PWD/$VENV/bin/python" ]; then
  # A venv whose interpreter no longer runs (its base Python gone) is made anew.
  if ! "$ENV_PYTHON" -c "" 2>/dev/null; then
    echo "setup: creating the virtual environment $VENV/ from $(command -v "$PYTHON" || echo "$PYTHON")"
    "$PYTHON" -m venv --clear "$VENV"
  fi
fi

# Pinned Python packages: pip runs only when one is missing or at another version.
if ! "$ENV_PYTHON" - requirements-dev.txt <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
ok = True
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, wanted = line.split("==")
    try:
        ok &= version(name) == wanted
    except PackageNotFoundError:
        ok = False
sys.exit(0 if ok else 1)
PY
then
  echo "setup: installing the pinned Python packages into $(dirname "$(dirname "$ENV_PYTHON")")"
  "$ENV_PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi

# The module (and the test-only module) into the environment; the build tree
# keeps this incremental. Each environment has its own (build_dir), apart from
# the one of `pip install .` (build/{wheel_tag}, with the test modules off): one
# tree for two would be configured anew, and rebuilt whole, on each switch.
# --config-settings is the spelling that every pip since 22.1 knows (Debian
# 12's venv brings pip 23.0).
#
# pip shows the build's output only with -v, amid its own: scripts/build_progress.py
# keeps the build steps as they run, and everything from a failure on. pip's
# whole output is kept in the log.
LOG=build/setup.log
mkdir -p build
if ! "$ENV_PYTHON" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=build-dir="$(build_dir)" --config-settings=cmake.define.KESTRUM_TEST_MODULES=ON \
    . 2>&1 | tee "$LOG" | "$ENV_PYTHON" scripts/build_progress.py; then
  echo "setup: building or installing the module failed; pip's whole output is in $LOG" >&2
  exit 1
fi
