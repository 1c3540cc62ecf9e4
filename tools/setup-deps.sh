#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing.
set -u
packages=(cmake ninja-build g++ g++-multilib googletest libgmock-dev libgtest-dev libbenchmark-dev
          libcli11-dev libyaml-cpp-dev libpcap-dev
          g++-mingw-w64-x86-64-win32 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
          clang)
missing=()
check() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
}
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
install() {
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "installing: ${missing[*]}"
    $sudo apt-get update -q >/dev/null || exit 1
    $sudo apt-get install -y -q "${missing[@]}" >/dev/null || exit 1
    missing=()
}
check "${packages[@]}"
install
# The fuzz preset links libFuzzer and the sanitizers' runtimes, which the clang of this
# release only recommends: libclang-rt-<major>-dev of the installed clang.
major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
[[ -n $major ]] && check "libclang-rt-$major-dev"
install
exit 0
