#!/usr/bin/env bash
# Prints why each test of the last ctest run in a build folder was skipped: ctest names skipped tests but
# not the reason the test gave (GTEST_SKIP() << "reason").
# Usage: scripts/show-skips.sh <build folder>
set -euo pipefail

log="${1:?usage: show-skips.sh <build folder>}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
# GoogleTest writes "<file>:<line>: Skipped", the reason's lines, then "[  SKIPPED ] <test> (<n> ms)".
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); grab = 0; next }
    /: Skipped$/ { grab = 1; reason = ""; next }
    /^\[  SKIPPED \]/ && grab {
        printf "skipped: %s: %s\n", name, (reason == "" ? "(no reason given)" : reason)
        grab = 0
        next
    }
    grab && NF { reason = (reason == "" ? $0 : reason " " $0) }
' "$log"
