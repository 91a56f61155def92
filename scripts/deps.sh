# Sourced by scripts/test and scripts/demo: installs the Debian packages the project needs,
# only those that are missing, without questions.
KV318_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libhidapi-dev libudev-dev
  googletest libgtest-dev libgmock-dev fonts-dejavu-core xvfb xauth xdotool umockdev
  libumockdev-dev clang-format qt6-translations-l10n
  libcli11-dev python3-jsonschema libqt6sql6-sqlite libqt6sql6-psql postgresql
  libsodium-dev prometheus prometheus-node-exporter)

kv318_install_missing() {
  local missing=()
  local pkg
  for pkg in "${KV318_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
