#!/usr/bin/env bash
# Runs Brevok the way the editor does: installed as PVRTexTool.exe in a tools folder, with the outside
# tool kept beside it as PVRTexTool_org.exe, started by a process named Unity.exe, on the bundled sample,
# with the default settings. The editor's tools folder and the home folder are temporary; the texture and
# a decoded preview are kept in <build>/demo so they can be looked at.
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
for f in brevok Unity.exe PVRTexTool_org.exe brevok-inspect; do
    [ -x "$bin/$f" ] || { echo "demo: $bin/$f is missing; run 'make build' first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brevok-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
tools="$work/Unity/Editor/Data/Tools"
home="$work/home"
data="$home/Documents/Morvel Lustravene for Unity 5"
project="$root/$build/demo"
mkdir -p "$tools" "$data" "$project/Temp"
cp "$bin/brevok" "$tools/PVRTexTool.exe"
# No outside tool ships with this project: a stand-in takes its place and says so when it is called.
cp "$bin/PVRTexTool_org.exe" "$tools/PVRTexTool_org.exe"
cp "$root/samples/sample_256.png" "$project/Temp/sample_256.png"
rm -f "$project/Temp/sample_256.pvr" "$project/Temp/sample_256.preview.png"
touch "$data/log.txt" # creating log.txt switches the log on

cd "$project"
echo "== The editor runs: PVRTexTool.exe -f PVRTC1_4 -q pvrtcbest -i Temp/sample_256.png -o Temp/sample_256.pvr"
set +e
HOME="$home" XDG_DOCUMENTS_DIR= "$bin/Unity.exe" "$tools/PVRTexTool.exe" \
    -f PVRTC1_4 -q pvrtcbest -i Temp/sample_256.png -o Temp/sample_256.pvr
code=$?
set -e
echo "== Exit code: $code"
echo "== Brevok's log:"
sed 's/^/   /' "$data/log.txt"
if grep -q "Redirecting to original PVRTexTool" "$data/log.txt"; then
    echo "== Brevok handed the call to the outside tool (here its stand-in)."
    exit "$code"
fi
echo "== Brevok made the texture: $project/Temp/sample_256.pvr"
"$bin/brevok-inspect" Temp/sample_256.png Temp/sample_256.pvr Temp/sample_256.preview.png |
    sed "s|Temp/|$project/Temp/|g; s/^/   /"
