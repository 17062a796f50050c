#!/usr/bin/env bash
# Idempotent set-up: system packages, pinned Python packages, then the build
# of the module into the current Python environment. Quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
DEBIAN_PACKAGES=(
  g++ make ccache pkg-config
  libfmt-dev xtensor-dev xtl-dev libboost1.81-dev libboost-json1.81-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libhdf5-dev libaec-dev
  libpcg-cpp-dev
  glpk-utils patch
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

# Pinned Python packages: pip runs only when one is missing or at another version.
if ! "$PYTHON" - requirements-dev.txt <<'PY'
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
  "$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi

# The module (and the test-only module) into the environment; the build tree
# under build/ keeps this incremental.
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C cmake.define.KESTRUM_TEST_MODULES=ON .
