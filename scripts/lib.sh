# Shared by the scripts: install what is missing, then build. Sourced, not run, by scripts that
# set -euo pipefail.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${RILLSTONE_BUILD_DIR:-$ROOT/build}"
CMAKE_OPTIONS=()

# Debian packages the build, the programs and the tests need. The programs draw the fonts that
# their layouts name with faces of the same widths: Tahoma from fonts-wine, Arial and Courier New
# from fonts-liberation; fonts-symbola draws the symbols by which the payload box shows control
# bytes; qt6-charts-dev draws the statistics windows' charts (its CMake files look for Qt's OpenGL
# module, whose are in libqt6opengl6-dev, which it does not pull in). The tests drive real windows
# under Xvfb with xdotool and xclip. A window program tries its X display with libxcb
# (libxcb1-dev) before the toolkit would abort on one it cannot reach.
BUILD_PACKAGES=(cmake g++ make qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev libgl-dev
                libxcb1-dev fonts-liberation fonts-wine fonts-symbola)
# dpkg-shlibdeps (dpkg-dev) computes the package's dependencies; CPack finds programs with file.
PACKAGE_PACKAGES=(dpkg-dev file)
# The install test makes the package too, and has lintian judge it. The accessibility test reads
# the windows through AT-SPI (at-spi2-core, python3-pyatspi) in a D-Bus session of its own
# (dbus-run-session from dbus-daemon).
TEST_PACKAGES=(fonts-dejavu-core iproute2 iptables iputils-ping procps libcap2-bin
               xvfb xdotool xclip desktop-file-utils appstream "${PACKAGE_PACKAGES[@]}" lintian
               at-spi2-core python3-pyatspi dbus-daemon)

ensure_packages() {
    local missing=()
    for p in "$@"; do
        # Installed, or installed with a trigger still to run (apt may be running beside us).
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
            grep -Eq '^install ok (installed|triggers-pending|triggers-awaited)$' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# build [target...]: configures and builds the given targets, or everything. The build's output
# goes to build.log, shown whole where it fails; on a terminal its progress shows meanwhile, on
# one line (a first build takes minutes).
build() {
    local targets=()
    for t in "$@"; do targets+=(--target "$t"); done
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${RILLSTONE_BUILD_TYPE:-RelWithDebInfo}" \
        "${CMAKE_OPTIONS[@]}" >/dev/null
    local status=0
    cmake --build "$BUILD" -j"$(nproc)" "${targets[@]}" 2>&1 | tee "$BUILD/build.log" |
        show_progress "Building in $BUILD" || status=$?
    [ $status -eq 0 ] || { cat "$BUILD/build.log"; return 1; }
}

# show_progress TITLE: reads a build's output and writes TITLE, then, on a terminal, the build's
# latest percentage (make: "[ 42%]") or step count (ninja: "[12/345]") after it, on the same
# line, which ends once the output does.
show_progress() {
    echo -n "$1"
    local line shown=""
    while IFS= read -r line; do
        [ -t 1 ] || continue
        if [[ $line =~ ^\[\ *([0-9]+%)\] ]] || [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then
            [ "${BASH_REMATCH[1]}" = "$shown" ] && continue
            shown=${BASH_REMATCH[1]}
            printf '\r%s: %s ' "$1" "$shown"
        fi
    done
    echo
}
