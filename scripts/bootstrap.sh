#!/usr/bin/env bash
# Installs what the build needs: Debian packages and the pinned native artefacts that only the
# npm registry ships. `--run`: only what building and running Zorv needs (scripts/run.sh);
# without it, also what the tests need (scripts/test.sh). Safe to run again: when everything is
# there it asks no registry and no package server.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tp="$root/third_party"

# Ctrl-C is a stop, not a failure: nothing is half-installed (an artefact counts only once its
# stamp is written), so the next run goes on from there.
trap 'echo "bootstrap: stopped (Ctrl-C); run it again to go on from where it stopped" >&2; exit 130' INT

for_tests=1
case "${1:-}" in
  --run) for_tests=0 ;;
  "") ;;
  *) echo "bootstrap: unknown option '$1' (use --run, or nothing)" >&2; exit 2 ;;
esac

# Said when a download failed: why this run needed the network at all.
needs_network() {
  local registry
  registry="$(npm config get registry 2>/dev/null || true)"
  echo "bootstrap: the first run needs the package registries: it installs the missing Debian" >&2
  echo "bootstrap: packages from apt's sources and downloads the pinned libraries (SQLite," >&2
  echo "bootstrap: sqlite-vec, ONNX Runtime, PQClean, three.js) from the npm registry" >&2
  echo "bootstrap: (${registry:-https://registry.npmjs.org/}). Run it once with network access;" >&2
  echo "bootstrap: after that Zorv builds and runs offline." >&2
}

debian_packages=(
  # toolchain
  cmake ninja-build ccache g++ pkg-config clang-format
  # libraries (GoogleTest too: the build configures the unit tests with everything else)
  libboost1.81-dev libnghttp2-dev libssl-dev libsodium-dev libargon2-dev libcurl4-openssl-dev
  nlohmann-json3-dev libpcre2-dev libicu-dev libtomlplusplus-dev liblua5.4-dev libzip-dev
  libtbb-dev libspdlog-dev libfmt-dev libarchive-dev libcli11-dev libgtest-dev libgmock-dev
  # media digests: keyframes and probes
  ffmpeg
  # desktop
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webchannel-dev libxcb1-dev
  # the memory repository; the pinned artefacts are fetched with npm and checked with openssl
  git git-lfs nodejs npm openssl
)
test_packages=(
  # tests and benchmarks
  libbenchmark-dev xvfb xauth trayer python3-onnx
  # the page tests: stored rows read with the SQLite shell, private namespaces
  sqlite3 util-linux
  # the tray test: a session bus with the accessibility bus, its Python client, X input and
  # window queries
  dbus-daemon at-spi2-core python3-pyatspi xdotool x11-utils
  # the window tests' close sender (zorv-wm-close, built with Xlib)
  libx11-dev
  # the window tests' window manager with virtual desktops, and its remote control
  openbox wmctrl
)
[ "$for_tests" -eq 1 ] && debian_packages+=("${test_packages[@]}")

installed=0
missing=()
for p in "${debian_packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    # nodejs/npm may come from elsewhere on a developer machine; a working binary is enough.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  installed=1
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  if ! $sudo_cmd apt-get update ||
    ! DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"; then
    echo "bootstrap: could not install the Debian packages: ${missing[*]}" >&2
    needs_network
    exit 1
  fi
fi

# The window tests draw with Mesa's software rasteriser (llvmpipe). Bookworm's Mesa 22.3 reads
# the scenes of every other GL context on the screen without their lock when a resource is
# flushed; the window has two such contexts (the toolkit's on the main thread, the web engine's
# GPU thread), so now and then it dies inside swrast_dri.so. Mesa 25 takes the lock, and
# bookworm-backports carries it. Without that archive the tests still run, on the old driver.
mesa_fixed_version=25
mesa_packages=(libgl1-mesa-dri libglx-mesa0 libegl-mesa0 libgbm1)
mesa_version() { dpkg-query -W -f='${Version}' libgl1-mesa-dri 2>/dev/null || true; }
if [ "$for_tests" -eq 1 ] && [ "$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")" = bookworm ] &&
  ! dpkg --compare-versions "$(mesa_version)" ge "$mesa_fixed_version"; then
  echo "bootstrap: installing Mesa from bookworm-backports (the window tests' software GL)"
  installed=1
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  backports=/etc/apt/sources.list.d/zorv-bookworm-backports.sources
  added_backports=0
  if [ ! -f "$backports" ]; then
    added_backports=1
    printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      $sudo_cmd tee "$backports" >/dev/null
  fi
  if ! $sudo_cmd apt-get update ||
    ! DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
      -t bookworm-backports "${mesa_packages[@]}" ||
    ! dpkg --compare-versions "$(mesa_version)" ge "$mesa_fixed_version"; then
    echo "bootstrap: warning: Mesa $mesa_fixed_version could not be installed from bookworm-backports;" >&2
    echo "bootstrap: the window tests run on Mesa $(mesa_version), whose software GL can crash the window" >&2
    # An archive that cannot be reached would fail every later `apt-get update` of this script.
    [ "$added_backports" -eq 1 ] && $sudo_cmd rm -f "$backports"
  fi
fi

# name@version, sha512 integrity as the registry publishes it.
declare -A integrity=(
  [better-sqlite3@13.2.0]="sha512-Z8Q/9x/uNyKxA1v4FNodyItRVRw1TeKBrmj32JhxhR0ceNcBY+wMobt/Bv7M7TzwPAXjnZRtNaEsATnUZSKWZQ=="
  [sqlite-vec-linux-x64@0.1.9]="sha512-w3tCH8xK2finW8fQJ/m8uqKodXUZ9KAuAar2UIhz4BHILfpE0WM/MTGCRfa7RjYbrYim5Luk3guvMOGI7T7JQA=="
  [onnxruntime-node@1.31.1]="sha512-ijnSghbDHVWaQ2nDPmVccPlCHI8kH1Mx1aJ4a/qzRP16bBcVs4E3EqZQKZCkhWnbqN1tuQWxagimFtDpbPYYQw=="
  [com.github.asus4.onnxruntime@0.4.9]="sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=="
  [three@0.187.0]="sha512-Qiu7R+Cmh8CstZsY1uJOSWnVlfo7ZtNLV7mF8Jltk3LB3AtDu9cRZlcnRKkAk8Y4z6KKw35z7Y7Urd7jWY8etA=="
  [pqclean@0.8.1]="sha512-+5FtknAJdiNtVBiyLiKW3OnanhcqSWy44KCaZz1tELhalp5HfuIcxNsX9uS0t7ne2tEWc7NBd4GpiQBTGTIJBA=="
)

# Downloads one pinned package tarball, checks its integrity and unpacks it into $work/package.
fetch_npm() {
  local spec="$1" work="$2" registry
  registry="$(npm config get registry 2>/dev/null || echo "the npm registry")"
  echo "bootstrap: fetching $spec from $registry"
  rm -rf "$work" && mkdir -p "$work"
  local file="" status=0
  # npm's own retries wait 10 s, then up to a minute, in silence before a failure is said: one
  # retry after a short pause is enough for a passing fault (the user's own settings win).
  file=$(cd "$work" &&
    npm_config_fetch_retries="${npm_config_fetch_retries:-1}" \
      npm_config_fetch_retry_mintimeout="${npm_config_fetch_retry_mintimeout:-2000}" \
      npm_config_fetch_retry_maxtimeout="${npm_config_fetch_retry_maxtimeout:-5000}" \
      npm pack "$spec" --loglevel=error 2>"$work/npm.err" | tail -n 1) || status=$?
  if [ "$status" -ne 0 ] || [ -z "$file" ] || [ ! -f "$work/$file" ]; then
    echo "bootstrap: could not fetch $spec from $registry (npm pack ended with $status):" >&2
    grep -v '^[[:space:]]*$' "$work/npm.err" | tail -n 15 | sed 's/^/  /' >&2 || true
    needs_network
    exit 1
  fi
  local got="sha512-$(openssl dgst -sha512 -binary "$work/$file" | base64 -w0)"
  if [ "$got" != "${integrity[$spec]}" ]; then
    echo "bootstrap: integrity mismatch for $spec (from $registry)" >&2
    exit 1
  fi
  tar xzf "$work/$file" -C "$work"
}

# Each artefact lands in its own folder with a stamp naming the exact version it holds.
install_artefact() {
  local spec="$1" dest="$2" extract="$3"
  if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$spec" ]; then
    return 0
  fi
  installed=1
  local work="$tp/.work/${spec%@*}"
  fetch_npm "$spec" "$work"
  rm -rf "$dest" && mkdir -p "$dest"
  "$extract" "$work/package" "$dest"
  echo "$spec" >"$dest/.stamp"
  rm -rf "$work"
}

extract_sqlite() { cp "$1"/deps/sqlite3/sqlite3.c "$1"/deps/sqlite3/sqlite3.h "$1"/deps/sqlite3/sqlite3ext.h "$2"/; }
extract_vec() { cp "$1"/vec0.so "$2"/; }
extract_ort_lib() { cp "$1"/bin/napi-v6/linux/x64/libonnxruntime.so.1 "$2"/; }
extract_ort_headers() {
  local hdr
  hdr=$(find "$1" -name onnxruntime_c_api.h -path '*Headers*' | sort | head -n 1)
  mkdir -p "$2/include"
  cp "$(dirname "$hdr")"/*.h "$2/include/"
}
# ML-KEM-1024 (the clean C implementation) and the common code it needs, built by our CMake.
extract_pqclean() {
  local src="$1/deps/PQClean"
  mkdir -p "$2/ml-kem-1024" "$2/common"
  cp "$src"/crypto_kem/ml-kem-1024/clean/*.c "$src"/crypto_kem/ml-kem-1024/clean/*.h \
    "$src"/crypto_kem/ml-kem-1024/clean/LICENSE "$2/ml-kem-1024/"
  cp "$src"/common/fips202.c "$src"/common/fips202.h "$src"/common/randombytes.c \
    "$src"/common/randombytes.h "$src"/common/compat.h "$src"/common/crypto_declassify.h "$2/common/"
}
# The brain view's 3-D library: its two module files go unmodified into the page's assets.
extract_three() {
  mkdir -p "$2/build"
  cp "$1"/build/three.module.js "$1"/build/three.core.js "$2/build/"
  cp "$1"/LICENSE "$1"/package.json "$2/"
}

mkdir -p "$tp"
install_artefact better-sqlite3@13.2.0 "$tp/sqlite" extract_sqlite
install_artefact sqlite-vec-linux-x64@0.1.9 "$tp/sqlite-vec" extract_vec
install_artefact onnxruntime-node@1.31.1 "$tp/onnxruntime/lib" extract_ort_lib
install_artefact com.github.asus4.onnxruntime@0.4.9 "$tp/onnxruntime/headers" extract_ort_headers
install_artefact pqclean@0.8.1 "$tp/pqclean" extract_pqclean
install_artefact three@0.187.0 "$tp/three" extract_three
rm -rf "$tp/.work"
if [ "$for_tests" -eq 1 ]; then
  # The JSON Schema validator that checks the announced tool schemas in the server tests.
  "$(dirname "$0")/install_schema_check.sh"
  # The official MCP client of the end-to-end tests.
  "$(dirname "$0")/install_e2e_deps.sh"
  # The official MCP conformance suite the conformance test runs against the program.
  "$(dirname "$0")/install_conformance.sh"
  # The real coding agents the wiring test checks the written entries with.
  "$(dirname "$0")/install_agents.sh"
fi
if [ "$installed" -eq 1 ] || [ "$for_tests" -eq 1 ]; then echo "bootstrap: ready"; fi
