# Configure and build one CMake preset; sourced by scripts/test and scripts/run.
# ccache is shared by every clone on the machine: paths are hashed relative to the source root.
#
# A build directory is configured afresh whenever the presets file differs from the one it was
# configured with, so a changed preset always reaches it.

trelvon_build() {
  local root=$1 preset=$2
  shift 2
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  local dir="$root/build/$preset"
  local stamp="$dir/presets.sha256" wanted have=""
  wanted=$(sha256sum <"$root/CMakePresets.json" | cut -d' ' -f1) || return 1
  [ -f "$stamp" ] && have=$(cat "$stamp")
  if [ ! -f "$dir/build.ninja" ] || [ "$have" != "$wanted" ]; then
    local fresh=()
    [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
    mkdir -p "$root/build" || return 1
    cmake --preset "$preset" "${fresh[@]}" -S "$root" >"$root/build/configure-$preset.log" 2>&1 || {
      cat "$root/build/configure-$preset.log" >&2
      return 1
    }
    echo "$wanted" >"$stamp" || return 1
  fi
  cmake --build "$dir" "$@"
}
