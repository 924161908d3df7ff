#!/usr/bin/env bash
# Installs what the side-by-side comparison needs and the library itself does
# not: UDUNITS-2 (library and its XML unit database) and GNU units, plus the
# build tools. Run as root (or with sudo) on Debian or Ubuntu.
set -euo pipefail

packages=(cmake make g++ pkg-config libbenchmark-dev libudunits2-dev units)

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "setup.sh: needs root to run apt-get" >&2
  exit 2
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
