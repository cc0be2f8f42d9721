#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet. Fast when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config make
  libwebkit2gtk-4.1-dev libssh-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libasio-dev libsodium-dev libargon2-dev libsecret-1-dev libbrotli-dev libpng-dev
  libicu-dev libgtest-dev libgmock-dev
  nodejs npm
  openssh-server openssh-sftp-server openssh-client xvfb xauth chromium gnome-keyring dbus dbus-x11
  putty-tools minisign espeak-ng sox imagemagick xdotool openbox
  clang-14 libclang-rt-14-dev libfuzzer-14-dev dropbear-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # A tool that is already on PATH from elsewhere (node, npm) needs no package.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The pinned page packages and the test driver; reinstalled only when the lock file changed.
if [ ! -f node_modules/.velmora-stamp ] || [ package-lock.json -nt node_modules/.velmora-stamp ]; then
  npm ci --ignore-scripts --no-audit --no-fund
  touch node_modules/.velmora-stamp
fi
