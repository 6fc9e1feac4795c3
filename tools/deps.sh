#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Morlaken need,
# but only those that are missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core
  clang libclang-rt-14-dev libtsan2 clang-format
  qt6-wayland qt6-translations-l10n
  desktop-file-utils appstream
  xvfb xauth x11-utils openbox weston
  debhelper dpkg-dev fakeroot lintian man-db
  fuse3 ntfs-3g fusefat exfat-fuse exfatprogs dosfstools bindfs sshfs openssh-server openssh-client util-linux
  samba smbnetfs smbclient python3-smbc
  strace
  rsync libglib2.0-bin imagemagick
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
# The tests start a Samba of their own as well, on 127.0.0.1 only and with an smb.conf of their
# own; they need its programs, not the system's file sharing. Where this installs samba, its
# services (smbd, nmbd, samba-ad-dc) are never started and stay off:
# - during the apt-get install, /usr/sbin/policy-rc.d answers 101 ("action forbidden"), which
#   invoke-rc.d and deb-systemd-invoke obey, so the package scripts start nothing. A
#   policy-rc.d that was there before is moved aside meanwhile and put back afterwards; one
#   made here is removed again, whatever way the script ends;
# - after it, each service is disabled for every later boot: `update-rc.d SERVICE disable` for
#   the init scripts and `systemctl disable SERVICE` for the units, where these exist. Debian's
#   package scripts leave a disabled service disabled on upgrades.
policy=/usr/sbin/policy-rc.d
policy_saved=/usr/sbin/policy-rc.d.morlaken-saved
samba_services=(smbd nmbd samba-ad-dc)
samba_services_held() {
  if dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'install ok installed'; then
    return 1
  fi
  if [ -e "$policy" ] || [ -L "$policy" ]; then
    mv "$policy" "$policy_saved"
  fi
  trap samba_policy_back EXIT
  printf '#!/bin/sh\n# Written by Morlaken tools/deps.sh for one apt-get install: no service starts.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  echo "samba is installed for the tests only: $policy keeps its services from starting during the install"
}
samba_policy_back() {
  rm -f "$policy"
  if [ -e "$policy_saved" ] || [ -L "$policy_saved" ]; then
    mv "$policy_saved" "$policy"
  fi
}
samba_services_off() {
  for svc in "${samba_services[@]}"; do
    if [ -e "/etc/init.d/$svc" ] && command -v update-rc.d >/dev/null; then
      update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
    if command -v systemctl >/dev/null; then
      systemctl disable "$svc" >/dev/null 2>&1 || true
    fi
  done
  echo "samba's services (${samba_services[*]}) are disabled: the tests run a server of their own"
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
  samba_held=false
  samba_services_held && samba_held=true
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if $samba_held; then
    samba_services_off
    samba_policy_back
    trap - EXIT
  fi
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
