#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with; does nothing (and
# touches no network) when all of them are there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format pkg-config
  qtbase5-dev qttranslations5-l10n libmsgpack-cxx-dev libbenchmark-dev
  fonts-dejavu-core xvfb xauth x11-utils
  libmicrohttpd-dev prometheus curl
  tshark appstream desktop-file-utils shared-mime-info libxml2-utils dpkg-dev file systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Installing packages needs root: run this as root, or install sudo first." >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
