#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Morlaken need,
# but only those that are missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core
  clang libclang-rt-14-dev
  qt6-wayland qt6-translations-l10n
  desktop-file-utils appstream
  xvfb xauth x11-utils openbox
  debhelper dpkg-dev fakeroot lintian man-db
  fuse3 ntfs-3g fusefat exfat-fuse exfatprogs dosfstools bindfs sshfs openssh-server openssh-client util-linux
  strace
)
# The tests start an sshd of their own, on 127.0.0.1 only; they need the server program, not
# the system's SSH service. Where this installs the server, that service is kept from ever
# starting (Debian's own switch), so no machine gains an SSH login by running the tests.
ssh_service_off() {
  if ! dpkg-query -W -f='${Status}' openssh-server 2>/dev/null | grep -q 'install ok installed'; then
    mkdir -p /etc/ssh
    touch /etc/ssh/sshd_not_to_be_run
    echo "openssh-server is installed for the tests only: /etc/ssh/sshd_not_to_be_run keeps its service off"
  fi
}
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  ssh_service_off
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
