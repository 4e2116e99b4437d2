#!/usr/bin/env bash
# Installs every build and test dependency; safe to run again.
set -euo pipefail
APT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libopenexr-dev libtomlplusplus-dev
  libssl-dev libpugixml-dev libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev
  chromium chromium-driver ffmpeg nodejs
  libimage-exiftool-perl
)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
PY=${PYTHON:-python3}
"$PY" -m pip install --quiet --disable-pip-version-check "scikit-build-core>=0.10" numpy pytest selenium pillow
