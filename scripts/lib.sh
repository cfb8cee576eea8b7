# Shared by the scripts: where things are and how the tree is configured and built.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VK_BUILD_DIR:-$top/build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vornekal-ccache}
# Paths relative to the checkout, so that a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# VK_JOBS caps build and test parallelism (default: every core), for machines shared by several trees.
jobs=${VK_JOBS:-$(nproc)}

configure_and_build() {
  cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VK_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
  cmake --build "$build_dir" --parallel "$jobs"
}
