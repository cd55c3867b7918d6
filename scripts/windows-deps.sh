#!/usr/bin/env bash
# Installs the Windows cross toolchain, Wine and the installer tools (msitools' wixl,
# osslsigncode), and builds the libraries the Windows programs link statically
# (OpenSSL, SQLCipher, GoogleTest) from Debian's own source packages. The results go
# to a cache folder outside the clone, one subfolder per set of source versions and
# build recipe, reused while every artefact still matches the checksum recorded when it
# was built.
#
# Prints the path of the ready dependency folder on its last line.
#   K7_WIN_CACHE  the cache folder (default: ~/.cache/k7-windows)
#   K7_JOBS       parallel build jobs (default: nproc)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${K7_WIN_CACHE:-${HOME:-/root}/.cache/k7-windows}"
jobs="${K7_JOBS:-$(nproc)}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
log() { echo "windows-deps: $*" >&2; }

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine64 dpkg-dev tcl cmake ninja-build libssl-dev
  libboost-dev nlohmann-json3-dev libfmt-dev libcli11-dev libcurl4-openssl-dev
  wixl msitools osslsigncode
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Debian's sources: a deb-src entry beside the system's deb entries, same archives.
src_list=/etc/apt/sources.list.d/k7-debian-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  log "adding the deb-src entry $src_list"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee "${src_list%.sources}.list" >/dev/null
    $SUDO touch "$src_list"
  fi
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  $SUDO apt-get update -q >&2
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# Debian's sources, fetched once into the cache: the newest version the archive really
# serves (a mirror may list a version whose files it no longer holds).
srcdir="$cache/sources"
mkdir -p "$srcdir"
fetch_source() {
  local pkg=$1 v
  ls "$srcdir/${pkg}"_*.dsc >/dev/null 2>&1 && return 0
  for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -rV); do
    if (cd "$srcdir" && apt-get source -q --download-only "$pkg=$v" >&2); then return 0; fi
    rm -f "$srcdir/${pkg}"_*
  done
  log "cannot fetch the source package $pkg (is the deb-src entry reachable?)"
  exit 1
}
for p in openssl sqlcipher googletest; do fetch_source "$p"; done
openssl_dsc=$(basename "$(ls "$srcdir"/openssl_*.dsc)")
sqlcipher_dsc=$(basename "$(ls "$srcdir"/sqlcipher_*.dsc)")
gtest_dsc=$(basename "$(ls "$srcdir"/googletest_*.dsc)")
compiler=$(x86_64-w64-mingw32-gcc-posix -dumpversion)
# Raise when the way the libraries are built changes.
recipe=2
key=$(printf '%s\n' "$openssl_dsc" "$sqlcipher_dsc" "$gtest_dsc" "mingw-$compiler" "recipe-$recipe" |
      sha256sum | cut -c1-16)
out="$cache/$key"
sums="$out/artefacts.sha256"

if [ -f "$sums" ] && (cd "$out" && sha256sum --quiet -c artefacts.sha256 >/dev/null 2>&1); then
  log "using the cached libraries in $out ($openssl_dsc, $sqlcipher_dsc, $gtest_dsc)"
  echo "$out"
  exit 0
fi

log "building the Windows libraries into $out"
rm -rf "$out"
work="$cache/work-$key"
rm -rf "$work"
mkdir -p "$work" "$out"
cd "$work"
# dpkg-source checks each file against the checksums its signed .dsc lists.
for dsc in "$srcdir"/*.dsc; do dpkg-source -x "$dsc" >&2; done
openssl_src=$(find . -maxdepth 1 -type d -name 'openssl-*' | head -1)
sqlcipher_src=$(find . -maxdepth 1 -type d -name 'sqlcipher-*' | head -1)
gtest_src=$(find . -maxdepth 1 -type d -name 'googletest-*' | head -1)

# OpenSSL: static libraries only. Its built-in folders (configuration file, default
# certificates, engines, provider modules) are compiled in; a folder of this machine
# would be a path from the root of the current drive on Windows, where any user may
# create folders, so they name a folder under the agent's installation folder, which
# only administrators may write. Configuration autoload is off as well (the programs
# also start the library with OPENSSL_INIT_NO_LOAD_CONFIG). The prefix is never
# installed to here: headers and libraries are copied by hand.
openssl_prefix="C:/Program Files/Ostrinda K7/openssl"
start=$SECONDS
(cd "$openssl_src" &&
  ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests no-autoload-config \
    "--prefix=$openssl_prefix" --libdir=lib >&2 &&
  make -j"$jobs" build_libs >&2 &&
  mkdir -p "$out/include" "$out/lib" &&
  cp -r include/openssl "$out/include/" &&
  cp libcrypto.a libssl.a "$out/lib/")
log "OpenSSL built in $((SECONDS - start)) s"

# SQLCipher: its build tools must run here, so the amalgamation is made by a native
# configuration, and only that one file is compiled for Windows.
start=$SECONDS
mkdir -p sqlcipher-native
(cd sqlcipher-native &&
  "../$sqlcipher_src/configure" --enable-tempstore=yes --disable-tcl \
    CFLAGS=-DSQLITE_HAS_CODEC LDFLAGS=-lcrypto >&2 &&
  make sqlite3.c >&2 &&
  x86_64-w64-mingw32-gcc-posix -O2 -c sqlite3.c -o sqlite3.obj -DSQLITE_HAS_CODEC -DSQLITE_TEMP_STORE=2 \
    -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -I"$out/include" >&2 &&
  mkdir -p "$out/include/sqlcipher" &&
  cp sqlite3.h "$out/include/sqlcipher/" &&
  x86_64-w64-mingw32-ar rcs "$out/lib/libsqlcipher.a" sqlite3.obj)
log "SQLCipher built in $((SECONDS - start)) s"

# GoogleTest and GoogleMock, static.
start=$SECONDS
cmake -S "$gtest_src" -B gtest-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF \
  -DK7_WIN_DEPS="$out" >&2
cmake --build gtest-build -j "$jobs" >&2
cmake --install gtest-build >&2
log "GoogleTest built in $((SECONDS - start)) s"

# The header-only libraries come from Debian's packages; the cross compiler must not
# search /usr/include itself (the C library's headers there are Linux's), so a folder
# holds links to just these.
mkdir -p "$out/headers"
for h in boost nlohmann fmt CLI; do ln -sfn "/usr/include/$h" "$out/headers/$h"; done
curl_dir=$(dirname "$(find /usr/include -name curl.h -path '*curl/curl.h' | head -1)")
ln -sfn "$curl_dir" "$out/headers/curl"

printf '%s\n' "$openssl_dsc" "$sqlcipher_dsc" "$gtest_dsc" "mingw-$compiler" > "$out/versions.txt"
(cd "$out" && find lib include -type f -print0 | sort -z | xargs -0 sha256sum > artefacts.sha256)
rm -rf "$work"
log "done"
echo "$out"
