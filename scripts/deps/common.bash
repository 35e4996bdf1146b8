# Shared by the library builds: Debian's own source packages, built into a
# cached prefix for the target given as the script's first argument:
# "windows" (the default; mingw-w64, for the laptop program) or "linux"
# (native, for the Linux build of the same code). Source this from the
# repository root.

target=${1:-windows}
deps=$PWD/build/deps  # unpacked sources and private apt lists, for both targets
toolchain=$PWD/cmake/mingw-w64-posix.cmake
case $target in
windows)
  compiler=x86_64-w64-mingw32-g++-posix
  target_options=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  configure_options=(--host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix)
  ;;
linux)
  compiler=c++
  target_options=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  configure_options=(--with-pic)
  ;;
*)
  echo "unknown target $target (windows or linux)" >&2
  exit 2
  ;;
esac

# The installed libraries live outside the clone, in a folder keyed by these
# scripts, the toolchain file and the compiler, so a new clone reuses them
# and any change to how they are built builds them afresh;
# build/<target>-deps/prefix points there.
key=$( (cat scripts/deps/* "$toolchain"; "$compiler" --version) | sha256sum | cut -c1-16)
prefix=${XDG_CACHE_HOME:-$HOME/.cache}/tolvaris-rescue/$target-deps-$key
link=$PWD/build/$target-deps/prefix
mkdir -p "$deps" "$prefix" "$(dirname "$link")"
[ -L "$link" ] || rm -rf "$link"
ln -sfn "$prefix" "$link"

# Unpacks the newest revision of source package $1 that Debian serves for
# release $2 (bookworm unless given) and prints its folder,
# $deps/src/$1-<version>. The suites are tried newest first: main, updates
# and security together (apt-get source takes the highest version among
# them), then main and updates alone, since the security suite lists its
# sources but the mirror may not serve the files; that fall-back is said on
# standard error. A private sources list and list folder keep the system's
# apt configuration untouched. Offline, the newest folder already unpacked
# is used.
debian_source() {
  local package=$1 release=${2:-bookworm} src
  local main="http://deb.debian.org/debian $release main"
  local updates="http://deb.debian.org/debian $release-updates main"
  local security="http://deb.debian.org/debian-security $release-security main"
  local listed=""
  for suites in "main updates security" "main updates"; do
    src=$(fetch_source "$package" "$suites") && break
    [ -n "$src" ] && listed=$src
    src=""
  done
  if [ -n "$listed" ] && [ -n "$src" ]; then
    echo "note: $(basename "$listed") is listed but its source is not served;" \
      "using $(basename "$src")" >&2
  fi
  if [ -z "$src" ]; then
    src=$(find "$deps/src" -maxdepth 1 -type d -name "$package-*" | sort -V | tail -n1)
  fi
  [ -n "$src" ] && [ -d "$src" ] || { echo "no $package source in $deps/src" >&2; return 1; }
  echo "$src"
}

# fetch_source PACKAGE "SUITES": prints $deps/src/PACKAGE-VERSION for the
# newest version those suites list; fails (still printing it, when a version
# was listed) if its source cannot be fetched.
fetch_source() {
  local package=$1 apt_dir=$deps/apt-$1 version src line
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  mkdir -p "$apt_dir/lists/partial" "$deps/src"
  : >"$apt_dir/sources.list"
  for suite in $2; do
    line=${!suite}
    echo "deb-src [signed-by=$key] $line" >>"$apt_dir/sources.list"
  done
  local apt_opts=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
  )
  apt-get -qq "${apt_opts[@]}" update 2>/dev/null || return 1
  # "'URL' libssh_0.10.6-0+deb12u3.dsc SIZE SHA256:..." for the newest.
  version=$(apt-get "${apt_opts[@]}" source --print-uris "$package" 2>/dev/null |
    awk -v p="${package}_" '$2 ~ /\.dsc$/ { sub(p, "", $2); sub(/\.dsc$/, "", $2); print $2; exit }')
  [ -n "$version" ] || return 1
  src=$deps/src/$package-$version
  echo "$src"
  [ -d "$src" ] && return 0
  local tmp=$deps/src/.fetch-$package
  rm -rf "$tmp" && mkdir -p "$tmp"
  if (cd "$tmp" && apt-get -qq "${apt_opts[@]}" source "$package" >/dev/null 2>&1); then
    mv "$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$src"
    rm -rf "$tmp"
    return 0
  fi
  rm -rf "$tmp"
  return 1
}

# Configures, builds and installs the CMake project in $2 for the target, in
# build folder $deps/build-$target-$1, with the remaining arguments as
# options. The log stays in that folder's .log and is shown when a step fails.
target_build() {
  local name=$1 src=$2 build=$deps/build-$target-$1
  shift 2
  rm -rf "$build"
  local log=$build.log
  cmake -S "$src" -B "$build" -G Ninja "${target_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$log" 2>&1 &&
    cmake --build "$build" -j"$(nproc)" >>"$log" 2>&1 &&
    cmake --install "$build" >>"$log" 2>&1 ||
    { tail -n 50 "$log" >&2; return 1; }
}

# The same for the autotools project in $2: configured out of its tree,
# static only, installed into the prefix.
autotools_build() {
  local name=$1 src=$2 build=$deps/build-$target-$1
  shift 2
  rm -rf "$build" && mkdir -p "$build"
  local log=$build.log
  (cd "$build" && "$src/configure" --prefix="$prefix" --libdir="$prefix/lib" \
    --enable-static --disable-shared --disable-doc "${configure_options[@]}" "$@" &&
    make -j"$(nproc)" && make install) >"$log" 2>&1 ||
    { tail -n 50 "$log" >&2; return 1; }
}
