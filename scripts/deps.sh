#!/usr/bin/env bash
# Installs everything the suite needs on a Debian 12 machine, idempotently.
#   scripts/deps.sh [BUILD_DIR]
# Binary packages come from the machine's own apt sources. Three libraries are
# built from Debian's source packages with our own options (ngtcp2 with its
# BoringSSL helper, ldns without OpenSSL) or compiled by our CMake build
# (lwIP); their sources and builds are cached under BUILD_DIR/deps, so a
# second run does no network work.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
# apt resolves relative state paths against its own directories, so every
# path handed to it must be absolute.
mkdir -p "$BUILD/deps"
BUILD="$(cd "$BUILD" && pwd)"
DEPS="$BUILD/deps"

log() { printf '[deps] %s\n' "$*" >&2; }
die() { printf '[deps] error: %s\n' "$*" >&2; exit 1; }

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config ccache dpkg-dev clang clang-format clang-tidy
  libclang-rt-14-dev
  # libraries
  android-libboringssl-dev libnghttp2-dev libnghttp3-dev libevent-dev libuv1-dev
  libsodium-dev libb2-dev libpcre2-dev zlib1g-dev libbrotli-dev libhttp-parser-dev
  libfmt-dev libtomlplusplus-dev libcxxopts-dev nlohmann-json3-dev libzip-dev
  libqrencode-dev libpng-dev libasio-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev geoip-database libgeoip-dev
  # script checks
  shellcheck
  # test peers
  curl tmux microsocks dante-server tinyproxy stunnel4 dnsmasq socat ncat nginx unzip zip zbar-tools
  tshark iproute2 v2ray shadowsocks-libev python3 python3-cryptography python3-nacl python3-h2
  openssl util-linux procps psmisc iputils-ping netcat-openbsd nghttp2-server nghttp2-client nghttp2-proxy
  nftables
  ngtcp2-client ngtcp2-server
  unbound knot-dnsutils dnsperf dnsutils iperf3 dnsdist python3-dnspython nsd ldnsutils
  # filter-list tests: a real list and an independent regex matcher
  publicsuffix pcre2-utils
  # keelway_client: the sleep and wake monitor on logind over sd-bus, its private bus and logind double
  libsystemd-dev dbus-daemon python3-dbusmock
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  [[ $(id -u) == 0 ]] || die "missing packages (${missing[*]}); run as root to install them"
  log "installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || die "apt-get update failed: is the package archive reachable?"
  if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$DEPS/apt-install.log" 2>&1; then
    log "install failed, refreshing lists and retrying"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$DEPS/apt-install.log" 2>&1 \
      || { tail -30 "$DEPS/apt-install.log" >&2; die "apt-get install failed"; }
  fi
  # The packaged daemons are test peers only: tests start their own instances.
  for svc in nginx dnsmasq tinyproxy danted unbound dnsdist nsd; do
    (command -v systemctl >/dev/null && systemctl disable --now "$svc" >/dev/null 2>&1) || true
    pkill -x "$svc" >/dev/null 2>&1 || true
  done
fi

# ---- source packages ---------------------------------------------------------
# A private apt state whose only sources are deb-src copies of the machine's
# own main-archive entries: nothing in /etc/apt is touched.
src_lists() {
  local out="$1"; : >"$out"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # deb822 stanzas: keep those of type deb that are not the security archive.
    awk -v RS='' '/(^|\n)Types:[^\n]*deb/ && !/debian-security/ && !/Enabled: *no/ {print $0 "\n"}' "$f" \
      | sed -E 's/^Types:.*/Types: deb-src/' >>"$out"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | grep -v security \
      | sed -E 's/^deb /deb-src /' >"$out.list" || true
  fi
  [[ -s $out || -s $out.list ]] || die "no deb entries found in the apt configuration to derive sources from"
}

fetch_sources() {
  local apt="$DEPS/apt"
  mkdir -p "$apt/lists/partial" "$apt/parts" "$apt/cache/archives/partial" "$apt/src"
  src_lists "$apt/parts/src.sources"
  [[ -s $apt/parts/src.sources ]] || rm -f "$apt/parts/src.sources"
  if [[ -s $apt/parts/src.sources.list ]]; then mv "$apt/parts/src.sources.list" "$apt/parts/src.list"; else rm -f "$apt/parts/src.sources.list"; fi
  local O=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts"
           -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
  apt-get "${O[@]}" update -qq || die "cannot reach the source archive"
  (cd "$apt/src" && apt-get "${O[@]}" source --download-only "$@") || die "cannot download sources: $*"
}

unpack() { # NAME VERSION -> prints dir
  local name="$1" ver="$2" dsc
  dsc=$(ls "$DEPS/apt/src/${name}_${ver}"*.dsc 2>/dev/null | head -1)
  [[ -n $dsc ]] || die "source of $name $ver not found (the archive has another version?)"
  local dir="$DEPS/src/$name-$ver"
  if [[ ! -d $dir ]]; then
    mkdir -p "$DEPS/src"
    dpkg-source --no-check -x "$dsc" "$dir" >/dev/null || die "cannot unpack $dsc"
  fi
  echo "$dir"
}

need=()
[[ -f $DEPS/ngtcp2/lib/libngtcp2_static.a && -f $DEPS/ngtcp2/lib/libngtcp2_crypto_boringssl_static.a ]] || need+=(ngtcp2)
[[ -f $DEPS/ldns/lib/libldns.a ]] || need+=(ldns)
[[ -f $DEPS/src/lwip-2.1.3/src/Filelists.cmake ]] || need+=(lwip)
if ((${#need[@]})); then
  have_src=1
  for n in "${need[@]}"; do ls "$DEPS/apt/src/${n}_"*.dsc >/dev/null 2>&1 || have_src=0; done
  ((have_src)) || { log "fetching source packages: ${need[*]}"; fetch_sources "${need[@]}"; }
fi

JOBS=$(nproc)
if [[ " ${need[*]} " == *" ngtcp2 "* ]]; then
  d=$(unpack ngtcp2 0.12.1)
  log "building ngtcp2 0.12.1 with the BoringSSL helper"
  B=/usr/lib/x86_64-linux-gnu/android
  cmake -S "$d" -B "$DEPS/build-ngtcp2" -DCMAKE_BUILD_TYPE=Release -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_BORINGSSL=ON -DBORINGSSL_INCLUDE_DIR=/usr/include/android \
    -DBORINGSSL_LIBRARIES="$B/libssl.so;$B/libcrypto.so" -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$DEPS/ngtcp2" -DBUILD_TESTING=OFF >"$DEPS/ngtcp2.log" 2>&1 \
    || { tail -20 "$DEPS/ngtcp2.log" >&2; die "ngtcp2 configure failed"; }
  cmake --build "$DEPS/build-ngtcp2" -j"$JOBS" >>"$DEPS/ngtcp2.log" 2>&1 || { tail -20 "$DEPS/ngtcp2.log" >&2; die "ngtcp2 build failed"; }
  mkdir -p "$DEPS/ngtcp2/lib" "$DEPS/ngtcp2/include"
  find "$DEPS/build-ngtcp2" -name 'libngtcp2*_static.a' -exec cp {} "$DEPS/ngtcp2/lib/" \;
  cp -r "$d/lib/includes/ngtcp2" "$DEPS/ngtcp2/include/"
  cp "$DEPS/build-ngtcp2/lib/includes/ngtcp2/version.h" "$DEPS/ngtcp2/include/ngtcp2/"
  cp "$d/crypto/includes/ngtcp2/"*.h "$DEPS/ngtcp2/include/ngtcp2/"
fi
if [[ " ${need[*]} " == *" ldns "* ]]; then
  d=$(unpack ldns 1.8.3)
  log "building ldns 1.8.3 without OpenSSL"
  (cd "$d" && ./configure --without-ssl --disable-sha2 --disable-dane --disable-gost --disable-ecdsa \
      --disable-ed25519 --disable-ed448 --disable-dsa --with-pic --disable-shared >"$DEPS/ldns.log" 2>&1 \
    && make -j"$JOBS" lib >>"$DEPS/ldns.log" 2>&1) || { tail -20 "$DEPS/ldns.log" >&2; die "ldns build failed"; }
  mkdir -p "$DEPS/ldns/lib" "$DEPS/ldns/include"
  cp "$d/.libs/libldns.a" "$DEPS/ldns/lib/"
  cp -r "$d/ldns" "$DEPS/ldns/include/"
fi
if [[ " ${need[*]} " == *" lwip "* ]]; then
  d=$(unpack lwip 2.1.3)
  log "lwIP 2.1.3 sources at $d"
fi
log "all dependencies present"
