#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks: compilers for both targets, Wine with its 32-bit part,
# GoogleTest's sources, the image libraries and the tools the tests compare with.
set -euo pipefail

packages=(
  # clang and libclang-rt-dev are Debian's default versions, so they always match.
  cmake ninja-build g++ clang libclang-rt-dev pkg-config
  googletest libgtest-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386
  zlib1g-dev libz-mingw-w64-dev libisal-dev libdeflate-dev libstb-dev nlohmann-json3-dev
  libpng-dev libtiff-dev libwmf-dev
  ghostscript imagemagick epstool netpbm libtiff-tools
  # libzreps' faces: the Python package and Pillow plugin, the gdk-pixbuf loader
  # and thumbnailer, tested with Debian's Pillow, NumPy, python3-gi, pip and setuptools.
  python3 python3-pil python3-numpy python3-gi gir1.2-gdkpixbuf-2.0 libgdk-pixbuf-2.0-dev
  libgdk-pixbuf2.0-bin python3-pip python3-setuptools python3-wheel
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
