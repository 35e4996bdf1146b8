# Shared by the Windows library builds: Debian's own source packages, built
# with the mingw-w64 toolchain into a cached prefix. Source this
# from the repository root.

deps=$PWD/build/windows-deps
toolchain=$PWD/cmake/mingw-w64-posix.cmake

# The installed libraries live outside the clone, in a folder keyed by these
# scripts, the toolchain file and the compiler, so a new clone reuses them
# and any change to how they are built builds them afresh;
# build/windows-deps/prefix points there.
key=$( (cat scripts/windows-deps/* "$toolchain"; x86_64-w64-mingw32-g++-posix --version) |
  sha256sum | cut -c1-16)
prefix=${XDG_CACHE_HOME:-$HOME/.cache}/tolvaris-rescue/windows-deps-$key
mkdir -p "$deps" "$prefix"
[ -L "$deps/prefix" ] || rm -rf "$deps/prefix"
ln -sfn "$prefix" "$deps/prefix"

# Unpacks the bookworm source package $1 under $deps/src (once) and prints
# its folder. A private sources list and list folder keep the system's apt
# configuration and lists untouched; the security suite serves no sources.
debian_source() {
  local package=$1 src
  src=$(find "$deps/src" -maxdepth 1 -type d -name "$package-*" 2>/dev/null | head -n1)
  if [ -z "$src" ]; then
    local apt_dir=$deps/apt-$package
    mkdir -p "$apt_dir/lists/partial" "$deps/src"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
      "http://deb.debian.org/debian bookworm main" >"$apt_dir/sources.list"
    local apt_opts=(
      -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
      -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$apt_dir/lists"
      -o "Dir::Cache::pkgcache="
      -o "Dir::Cache::srcpkgcache="
      -o "APT::Sandbox::User=root"
    )
    apt-get -qq "${apt_opts[@]}" update
    (cd "$deps/src" && apt-get -qq "${apt_opts[@]}" source "$package" >/dev/null)
    src=$(find "$deps/src" -maxdepth 1 -type d -name "$package-*" | head -n1)
  fi
  [ -n "$src" ] || { echo "no $package source in $deps/src" >&2; return 1; }
  echo "$src"
}

# Configures, builds and installs the CMake project in $2 for Windows, in
# build folder $deps/build-$1, with the remaining arguments as options. The
# log stays in $deps/build-$1.log and is shown when a step fails.
cross_build() {
  local name=$1 src=$2 build=$deps/build-$1
  shift 2
  rm -rf "$build"
  local log=$build.log
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$log" 2>&1 &&
    cmake --build "$build" -j2 >>"$log" 2>&1 &&
    cmake --install "$build" >>"$log" 2>&1 ||
    { tail -n 50 "$log" >&2; return 1; }
}
