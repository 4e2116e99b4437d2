#!/usr/bin/env bash
# Installs every build and test dependency; safe to run again, and quick when
# everything is already there.
#
#   bash scripts/install-deps.sh           Debian packages, then the Python environment
#   bash scripts/install-deps.sh --python  the Python environment only
#   bash scripts/install-deps.sh --run     Debian packages, then the Python environment with
#                                          only what the module needs to run (the quick start)
#
# Debian packages come from apt-get (through sudo when not run as root). The
# Python packages go into a virtual environment inside the checkout, .venv/,
# made with "${PYTHON:-python3} -m venv", never into the system interpreter
# (Debian 12 marks its own as externally managed). Set PYTHON to choose the
# interpreter; an environment made from another one is made again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

python_only=0
run_only=0
case "${1:-}" in
  "") ;;
  --python) python_only=1 ;;
  --run) run_only=1 ;;
  *) echo "usage: $0 [--python|--run]" >&2; exit 2 ;;
esac

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libopenexr-dev libtomlplusplus-dev
  libssl-dev libpugixml-dev libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev
  python3-venv python3-dev
  chromium chromium-driver ffmpeg nodejs
  libimage-exiftool-perl
)
PY_PACKAGES=("scikit-build-core>=0.10" numpy pytest selenium pillow)
# What the module itself imports when it runs; the rest builds wheels and tests.
[ "$run_only" = 0 ] || PY_PACKAGES=(numpy)

if [ "$python_only" = 0 ]; then
  installed=" $(dpkg-query -W -f='${Package}:${db:Status-Abbrev}\n' "${APT_PACKAGES[@]}" 2>/dev/null |
    sed -n 's/:ii *$//p' | tr '\n' ' ') "
  missing=()
  for p in "${APT_PACKAGES[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
      command -v sudo >/dev/null || { echo "install-deps: installing ${missing[*]} needs root or sudo" >&2; exit 1; }
      sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

venv="$root/.venv"
py=${PYTHON:-python3}
# The environment is (re)made when it is missing, broken, or was made from
# another interpreter than an explicitly named PYTHON.
base_of() { "$1" -c 'import os, sys; print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))'; }
remake=0
if ! "$venv/bin/python" -c '' 2>/dev/null; then
  remake=1
elif [ -n "${PYTHON:-}" ] && [ "$(base_of "$venv/bin/python")" != "$(base_of "$py")" ]; then
  remake=1
fi
if [ "$remake" = 1 ]; then
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi
# Only pip when a package is missing: pip itself takes seconds even when
# there is nothing to do.
if ! "$venv/bin/python" - "${PY_PACKAGES[@]}" <<'EOF'
import re, sys
from importlib import metadata
for req in sys.argv[1:]:
    name, _, least = re.match(r"([A-Za-z0-9_.-]+)(>=)?(.*)", req).groups()
    try:
        have = metadata.version(name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    if least and tuple(map(int, re.findall(r"\d+", have)[:2])) < tuple(map(int, least.split(".")[:2])):
        sys.exit(1)
EOF
then
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${PY_PACKAGES[@]}"
fi
