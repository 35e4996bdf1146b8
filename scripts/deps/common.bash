# Shared by the library builds: a Debian source package, unpatched, built
# static into a cached prefix for the target given as the script's first
# argument: "windows" (the default; mingw-w64, for the laptop program) or
# "linux" (native, for the Linux build of the same code). Source this from
# the repository root.

target=${1:-windows}
deps=$PWD/build/deps # unpacked sources, private apt lists and build logs
toolchain=$PWD/cmake/mingw-w64-posix.cmake
case $target in
windows)
  compiler=x86_64-w64-mingw32-gcc-posix
  target_options=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  ;;
linux)
  compiler=cc
  target_options=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  ;;
*)
  echo "unknown target $target (windows or linux)" >&2
  exit 2
  ;;
esac
mkdir -p "$deps/src" "$PWD/build/$target-deps"

# The suites this machine's apt takes Debian from, as "URI SUITE" lines,
# e.g. "http://mirror.example/debian/ bookworm-updates". apt itself reads
# its configuration (one-line and deb822 files alike).
apt_suites() {
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE)' 2>/dev/null |
    awk '$1 == "deb" { print $2, $3 }' | sort -u
}

# deb-src lines for `release` (bookworm, trixie ...): the machine's own
# Debian suites, with its release's codename swapped for `release` (so
# bookworm-security at its mirror becomes trixie-security there).
source_lines() {
  local release=$1 own uri suite
  own=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  while read -r uri suite; do
    case $suite in
    "$own" | "$own"-*) ;;
    *) continue ;;
    esac
    echo "deb-src [signed-by=$keyring] $uri $release${suite#"$own"} main"
  done < <(apt_suites)
}

# provide PACKAGE RELEASE BUILD: points build/<target>-deps/PACKAGE at a
# prefix holding the newest revision of source package PACKAGE that the
# machine's mirror serves for RELEASE, built by the function BUILD (called
# with the unpacked source's folder, $prefix set) unless that revision is
# built already. A private sources list and list folder keep the system's
# apt configuration untouched. A security suite may list a revision before
# the mirror serves its source: then the newest revision of the other
# suites is taken, or offline the newest built before, and
# build/<target>-deps/PACKAGE.newer names both, for the release build to say.
provide() {
  local package=$1 release=$2 build=$3 newest="" revision src used=""
  local newer=$PWD/build/$target-deps/$package.newer
  rm -f "$newer"
  for suites in all main; do
    revision=$(listed_revision "$package" "$release" $suites)
    [ -n "$revision" ] || continue
    [ -n "$newest" ] || newest=$revision
    prefix_for "$package" "$revision"
    if [ -f "$prefix/.built" ]; then
      used=$revision
    elif src=$(fetch_source "$package" "$release-$suites" "$revision"); then
      "$build" "$src" || return 1
      used=$revision
    fi
    [ -z "$used" ] || break
  done
  if [ -z "$used" ]; then
    prefix=$(find "$cache" -mindepth 2 -maxdepth 2 -path "*/$target-${package}_*/.built" \
      -printf '%h\n' 2>/dev/null | sort -V | tail -n1)
    [ -n "$prefix" ] || { echo "cannot fetch the $package source for $release" >&2 && return 1; }
    ln -sfn "$prefix" "$PWD/build/$target-deps/$package"
    used=$(cat "$prefix/.built")
  fi
  if [ -n "$newest" ] && [ "$newest" != "$used" ]; then
    echo "$newest $used" >"$newer"
    echo "note: $newest is listed but its source cannot be fetched; using $used" >&2
  fi
}

# apt's options for a private configuration named NAME.
apt_options() {
  local dir=$deps/apt-$1
  mkdir -p "$dir/lists/partial"
  apt_opts=(
    -o "Dir::Etc::sourcelist=$dir/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root"
  )
}

# The newest revision of PACKAGE listed for RELEASE, as apt names its .dsc
# (libssh_0.11.2-1+deb13u1), in all its suites or (SUITES "main") all but
# the security suite; nothing when the lists cannot be had.
listed_revision() {
  local package=$1 release=$2 suites=$3 apt_opts
  apt_options "$release-$suites"
  source_lines "$release" | { [ "$suites" = all ] && cat || grep -v -- '-security '; } \
    >"$deps/apt-$release-$suites/sources.list" || true
  [ -s "$deps/apt-$release-$suites/sources.list" ] || return 0
  apt-get -qq "${apt_opts[@]}" update 2>/dev/null || return 0
  apt-get "${apt_opts[@]}" source --print-uris "$package" 2>/dev/null |
    awk '$2 ~ /\.dsc$/ { sub(/\.dsc$/, "", $2); print $2; exit }'
}

# Unpacks revision REVISION of PACKAGE (from the lists of the private
# configuration NAME) and prints its folder, $deps/src/REVISION.
fetch_source() {
  local package=$1 name=$2 revision=$3 apt_opts
  local src=$deps/src/$revision tmp=$deps/src/.fetch-$package
  [ -d "$src" ] && echo "$src" && return 0
  apt_options "$name"
  rm -rf "$tmp" && mkdir -p "$tmp"
  if (cd "$tmp" && apt-get -qq "${apt_opts[@]}" source "$package=${revision#*_}" \
    >/dev/null 2>&1); then
    mv "$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$src"
  fi
  rm -rf "$tmp"
  [ -d "$src" ] && echo "$src"
}

# The prefix for revision REVISION of PACKAGE, outside the clone so that a
# new clone reuses it: keyed by the revision, these scripts and the
# toolchain file (comments aside) and the compiler, so that a new revision
# or a change to how it is built builds afresh. build/<target>-deps/PACKAGE points at it.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tolvaris-rescue
prefix_for() {
  local package=$1 revision=$2 key
  key=$( (grep -hv '^ *#' scripts/deps/* "$toolchain" && "$compiler" --version) |
    sha256sum | cut -c1-12)
  prefix=$cache/$target-$revision-$key
  ln -sfn "$prefix" "$PWD/build/$target-deps/$package"
}

# Configures, builds and installs the CMake project in $2 into $prefix for
# the target, with the remaining arguments as options; the stamp file
# $prefix/.built marks it complete. The log stays in
# $deps/build-<target>-<name>.log and is shown when a step fails.
target_build() {
  local name=$1 src=$2 build=$deps/build-$target-$1
  shift 2
  rm -rf "$build" "$prefix"
  local log=$build.log
  cmake -S "$src" -B "$build" -G Ninja "${target_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$log" 2>&1 &&
    cmake --build "$build" -j"$(nproc)" >>"$log" 2>&1 &&
    cmake --install "$build" >>"$log" 2>&1 ||
    { tail -n 50 "$log" >&2; return 1; }
  rm -rf "$build"
  basename "$src" >"$prefix/.built"
}
