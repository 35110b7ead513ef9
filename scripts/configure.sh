# Sourced by the build scripts: configures a build folder with Ninja, which
# keeps both cores busy to the last object where make's recursion leaves
# gaps. A folder first configured with another generator is configured
# afresh (its objects are rebuilt once).
holvik_configure() {
  local dir=$1; shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}
