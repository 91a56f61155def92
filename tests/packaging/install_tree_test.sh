#!/usr/bin/env bash
# What `cmake --install` lays out under the prefixes /usr and /usr/local (into a scratch DESTDIR),
# what cpack makes of a build that is no Release build, and what the package's maintainer scripts
# do with and without udev.
#   install_tree_test.sh BUILD-DIR SOURCE-DIR BUILD-TYPE VERSION
set -uo pipefail
build=$1
source=$2
build_type=$3
version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_file() { [ -f "$1" ] || fail "missing: ${1#"$work"}"; }
expect_none() { [ ! -e "$1" ] || fail "should not be there: ${1#"$work"}"; }

install_into() {  # ROOT PREFIX
  DESTDIR="$1" cmake --install "$build" --prefix "$2" --strip >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --prefix $2 failed"; }
}

# The udev rule where udev reads it: under /usr in /usr/lib/udev/rules.d, under any other prefix in
# /etc/udev/rules.d, never below a prefix udev does not look into.
install_into "$work/usr-root" /usr
expect_file "$work/usr-root/usr/lib/udev/rules.d/70-kv318.rules"
expect_none "$work/usr-root/etc"
install_into "$work/local-root" /usr/local
expect_file "$work/local-root/etc/udev/rules.d/70-kv318.rules"
expect_none "$work/local-root/usr/local/lib/udev"

rule="$work/usr-root/usr/lib/udev/rules.d/70-kv318.rules"
for want in 'SUBSYSTEM=="hidraw"' 'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
  grep -v '^#' "$rule" | grep -qF "$want" || fail "the rule lacks $want"
done

for root_prefix in usr-root/usr local-root/usr/local; do
  tree="$work/$root_prefix"
  # The documents, laid out as in the source tree so that the README's links hold.
  for document in README.md docs/settings-file.md docs/virtual-device.md docs/cli.md \
      docs/kv318ctl-events.schema.json; do
    expect_file "$tree/share/doc/kv318-tools/$document"
    cmp -s "$source/$document" "$tree/share/doc/kv318-tools/$document" ||
      fail "$root_prefix: $document differs from the source"
  done
  # The console page of the line's figures, for Prometheus's --web.console.templates.
  expect_file "$tree/share/kv318-tools/prometheus/kv318.html"
  cmp -s "$source/packaging/prometheus/kv318.html" "$tree/share/kv318-tools/prometheus/kv318.html" ||
    fail "$root_prefix: the console page differs from the source"
  # --strip: the programs without their debug information.
  for program in KV318 KV318_BOOT kv318ctl kv318-sim; do
    expect_file "$tree/bin/$program"
    if readelf -S "$tree/bin/$program" | grep -q '\.debug_'; then
      fail "$root_prefix/bin/$program keeps debug sections"
    fi
  done
  # kv318ctl's manual page.
  expect_file "$tree/share/man/man1/kv318ctl.1.gz"
  # The installed server names the protocol's document of its own installation.
  named=$("$tree/bin/kv318-sim" --help | sed -n '/The protocol:/{n;s/^ *//;p;q}')
  [ "$named" = "$tree/share/doc/kv318-tools/docs/virtual-device.md" ] ||
    fail "$root_prefix: kv318-sim --help names '$named'"
  [ "$("$tree/bin/kv318-sim" --version)" = "kv318-sim $version" ] ||
    fail "$root_prefix: kv318-sim --version"
done

# A package is made from a Release build only.
if [ "$build_type" != "Release" ]; then
  if cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    fail "cpack made a package of a $build_type build"
  fi
  grep -q "made from a Release build only" "$work/cpack.log" || {
    cat "$work/cpack.log" >&2
    fail "cpack did not say why it refused"
  }
fi

# The maintainer scripts, run as dpkg runs them, with a udevadm that notes its calls.
fake="$work/bin"
mkdir -p "$fake"
calls="$work/udevadm.calls"
write_fake() {  # NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" >"$fake/$1"
  chmod +x "$fake/$1"
}
run_script() {  # EXPECTED-CALLS SCRIPT ARGUMENT
  : >"$calls"
  if ! PATH="$fake" /bin/sh "$source/packaging/debian/$2" "$3"; then
    fail "$2 $3 ended with a failure ($case)"
  fi
  got=$(tr '\n' ';' <"$calls")
  [ "$got" = "$1" ] || fail "$2 $3 ($case): udevadm calls '$got', expected '$1'"
}
reload="control --ping;control --reload;trigger --subsystem-match=hidraw --action=change;"

case="udev running"
write_fake udevadm "echo \"\$*\" >>'$calls'"
write_fake ischroot "exit 1"
run_script "$reload" postinst configure
run_script "$reload" postrm remove
run_script "$reload" postrm purge
run_script "" postinst abort-upgrade
run_script "" postrm upgrade

case="udevd not running (a container)"
write_fake udevadm "echo \"\$*\" >>'$calls'; [ \"\$2\" != --ping ]"
run_script "control --ping;" postinst configure
run_script "control --ping;" postrm remove

case="udev refuses to reload"
write_fake udevadm "echo \"\$*\" >>'$calls'; [ \"\$2\" != --reload ]"
run_script "control --ping;control --reload;" postinst configure

case="udev's trigger fails"
write_fake udevadm "echo \"\$*\" >>'$calls'; [ \"\$1\" != trigger ]"
run_script "$reload" postinst configure

case="in a chroot"
write_fake udevadm "echo \"\$*\" >>'$calls'"
write_fake ischroot "exit 0"
run_script "" postinst configure
run_script "" postrm remove

case="no udev at all"
rm "$fake/udevadm" "$fake/ischroot"
run_script "" postinst configure
run_script "" postrm remove

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "install tree, package refusal and maintainer scripts: as expected"
