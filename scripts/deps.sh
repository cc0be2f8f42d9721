#!/usr/bin/env bash
# Installs what is needed and not there yet. Fast when nothing is missing.
#
#   bash scripts/deps.sh run    what building and running the program need (make run)
#   bash scripts/deps.sh test   that, plus the tools the tests use (make test, fuzz, bench)
#
# As root it installs with apt-get; as another user through sudo when there is sudo,
# otherwise it prints the one apt-get line to run and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-run}

# Building (compiler, CMake, the libraries and their headers, GoogleTest which the build
# configuration requires, node and npm for the pinned page packages, ccache which keeps
# compiled objects outside the clone for the next build) and running (xdg-open for the
# links, the licence file and the data folder; the service-name table that host import
# reads for ports like "Port ssh").
run_packages=(
  cmake ninja-build g++ pkg-config make ccache
  libwebkit2gtk-4.1-dev libssh-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libasio-dev libsodium-dev libargon2-dev libsecret-1-dev libbrotli-dev libpng-dev
  libicu-dev libgtest-dev libgmock-dev
  nodejs npm xdg-utils netbase
)
# The real peers and tools of the tests: sshd, Dropbear, tinysshd (run per connection by
# ucspi-tcp's tcpserver) and the Python SSH server of asyncssh on loopback, headless Chromium,
# Xvfb with a window manager, xdotool and a clipboard owner (xclip), a private keyring,
# a scripted Secret Service that never answers (python3-dbus), key and sound tools, the
# fuzzing compiler, Python for the await check, and clang-format for the formatting check.
test_packages=(
  python3 openssh-server openssh-sftp-server openssh-client xvfb xauth chromium gnome-keyring dbus dbus-x11
  putty-tools minisign espeak-ng sox imagemagick xdotool openbox xclip
  clang-14 libclang-rt-14-dev libfuzzer-14-dev dropbear-bin python3-asyncssh clang-format
  python3-dbus tinysshd ucspi-tcp
)

case "$mode" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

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
  install_line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" = 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "These packages are missing. Run as root, then start again:" >&2
    echo "  $install_line" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tinysshd package enables a socket unit for port 22; the tests start their own
# tinysshd on a free loopback port, and the machine keeps the SSH server it had.
if [ "$mode" = test ] && command -v systemctl >/dev/null && [ -d /run/systemd/system ] &&
  systemctl is-enabled --quiet tinysshd.socket 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    systemctl disable --now tinysshd.socket || true
  elif command -v sudo >/dev/null; then
    sudo systemctl disable --now tinysshd.socket || true
  fi
fi

# The pinned page packages, and for the tests the end-to-end driver and the formatter;
# reinstalled only when the lock file changed or the tests need the driver that a run-only
# install left out.
stamp=node_modules/.velmora-stamp-$mode
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  if [ "$mode" = test ]; then
    npm ci --ignore-scripts --no-audit --no-fund
  else
    npm ci --omit=dev --ignore-scripts --no-audit --no-fund
  fi
  touch "$stamp"
  # A full install serves a run-only one as well.
  [ "$mode" = test ] && touch node_modules/.velmora-stamp-run
fi
exit 0
