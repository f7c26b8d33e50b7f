#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    clang libclang-rt-14-dev            # libFuzzer and the sanitizer runtime for clang builds
    libgtest-dev libgmock-dev
    libpng-dev zlib1g-dev
    libjpeg-dev libwebp-dev
    libpugixml-dev
    qt6-base-dev                        # the configuration tool's windows and message boxes (Qt Widgets)
    qt6-wayland                         # Qt's Wayland platform: tests start it where no compositor answers
    fonts-ipafont-gothic                # Japanese glyphs for those windows, also on the off-screen platform
    libgif-dev                          # giflib: second reader of the animated GIF tests; a benchmark peer
    libstb-dev                          # a peer of the BMP/GIF benchmark (bench/ only)
    apngasm gifsicle                    # peers of the animation benchmark (bench/ only)
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# apt's own output goes to a log that is shown only when something fails.
log=$(mktemp "${TMPDIR:-/tmp}/install-deps-XXXXXX.log")
echo "install-deps: installing ${missing[*]} with apt-get"
if ! { "${sudo_cmd[@]}" apt-get update -qq &&
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    echo "install-deps: apt-get failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"
