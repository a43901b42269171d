# Configure (once) and build one CMake preset; sourced by scripts/test and scripts/run.
# ccache is shared by every clone on the machine: paths are hashed relative to the source root.

trelvon_build() {
  local root=$1 preset=$2; shift 2
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  local dir="$root/build/$preset"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake --preset "$preset" -S "$root" >"$root/build/configure-$preset.log" 2>&1 || {
      cat "$root/build/configure-$preset.log" >&2
      return 1
    }
  fi
  cmake --build "$dir" "$@"
}
