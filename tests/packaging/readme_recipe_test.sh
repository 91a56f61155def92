#!/usr/bin/env bash
# The README's package recipe, run line by line as it stands, in a copy of the source tree: the
# build, the installation and the package must come out of exactly what a reader types. `sudo`
# is played by a function: `sudo cmake --install …` installs into a scratch root (DESTDIR), and
# `sudo apt install ./X.deb` looks into the package (its files, Depends, Recommends) instead of
# installing it on this machine.
#   readme_recipe_test.sh SOURCE-DIR
set -uo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The recipe: the shell block after the README's marker line.
recipe=$(awk '/<!-- package recipe:/ { marked = 1; next }
              marked && /^```sh/ { inside = 1; next }
              inside && /^```/ { exit }
              inside { print }' "$source/README.md")
[ -n "$recipe" ] || { echo "FAIL: README.md has no package recipe after its marker" >&2; exit 1; }

# The source tree without build trees and the repository's history.
tree="$work/src"
mkdir -p "$tree"
tar -C "$source" --exclude='./.git' --exclude='./build*' -cf - . | tar -C "$tree" -xf - ||
  { echo "FAIL: the source tree could not be copied" >&2; exit 1; }

root="$work/root"
installed=0
looked_into=0
check_package() {  # DEB
  local deb=$1
  [ -f "$deb" ] || { fail "no package at $deb"; return; }
  local depends recommends contents
  depends=$(dpkg-deb -f "$deb" Depends)
  recommends=$(dpkg-deb -f "$deb" Recommends)
  contents=$(dpkg-deb -c "$deb")
  grep -qw 'libqt6sql6-sqlite' <<<"$depends" || fail "Depends lacks libqt6sql6-sqlite: $depends"
  # Firmware packages are checked with libsodium's Ed25519.
  grep -qw 'libsodium23' <<<"$depends" || fail "Depends lacks libsodium23: $depends"
  grep -qw 'libqt6sql6-psql' <<<"$recommends" || fail "Recommends lacks libqt6sql6-psql: $recommends"
  for file in ./usr/bin/KV318 ./usr/bin/KV318_BOOT ./usr/bin/kv318ctl ./usr/bin/kv318-sim \
      ./usr/share/man/man1/kv318ctl.1.gz ./usr/lib/udev/rules.d/70-kv318.rules \
      ./usr/share/doc/kv318-tools/docs/cli.md ./usr/share/doc/kv318-tools/docs/firmware-package.md \
      ./usr/share/kv318-tools/prometheus/kv318.html; do
    grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
  done
  looked_into=1
}
sudo() {
  case "$1 ${2:-}" in
    "cmake --install")
      DESTDIR="$root" "$@" || fail "$* failed"
      installed=1 ;;
    "apt install") check_package "$3" ;;
    *) fail "the recipe runs 'sudo $*', which this test cannot stand in for" ;;
  esac
}

cd "$tree" || exit 1
while IFS= read -r line; do
  [ -n "$line" ] || continue
  echo "+ $line"
  eval "$line" || fail "the recipe's line failed: $line"
done <<<"$recipe"

[ "$installed" = 1 ] || fail "the recipe installs nothing"
[ "$looked_into" = 1 ] || fail "the recipe makes no package to install"
for program in KV318 KV318_BOOT kv318ctl kv318-sim; do
  [ -x "$root/usr/bin/$program" ] || fail "cmake --install left out bin/$program"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "the README's package recipe: built, installed and packaged as written"
