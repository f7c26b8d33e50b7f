#!/usr/bin/env bash
# Runs Brevok the way the editor does: installed as PVRTexTool.exe in a tools folder, with the outside
# tool kept beside it as PVRTexTool_org.exe, started by a process named Unity.exe, on the bundled sample.
# Everything happens in a temporary folder with its own HOME; nothing of the user's is touched.
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
for f in brevok Unity.exe PVRTexTool_org.exe; do
    [ -x "$bin/$f" ] || { echo "demo: $bin/$f is missing; run 'make build' first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brevok-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT

tools="$work/Unity/Editor/Data/Tools"
project="$work/Project"
mkdir -p "$tools" "$project/Temp" "$work/home/Documents/Morvel Lustravene for Unity 5"
cp "$bin/brevok" "$tools/PVRTexTool.exe"
# No outside tool ships with this project: a stand-in takes its place and says so when it is called.
cp "$bin/PVRTexTool_org.exe" "$tools/PVRTexTool_org.exe"
cp "$root/samples/sample_256.png" "$project/Temp/sample_256.png"
data="$work/home/Documents/Morvel Lustravene for Unity 5"
touch "$data/log.txt" # creating log.txt switches the log on

export HOME="$work/home"
unset XDG_DOCUMENTS_DIR
cd "$project"
echo "== The editor runs: PVRTexTool.exe -f PVRTC1_4 -q pvrtcbest -i Temp/sample_256.png -o Temp/sample_256.pvr"
set +e
"$bin/Unity.exe" "$tools/PVRTexTool.exe" -f PVRTC1_4 -q pvrtcbest -i Temp/sample_256.png -o Temp/sample_256.pvr
code=$?
set -e
echo "== Exit code: $code"
echo "== Brevok's log ($data/log.txt):"
sed 's/^/   /' "$data/log.txt"
if grep -q "Redirecting to original PVRTexTool" "$data/log.txt"; then
    echo "== Brevok handed the call to the outside tool (here its stand-in): this build has no codecs yet."
fi
