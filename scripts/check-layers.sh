#!/usr/bin/env bash
# Fails when a file of one layer includes a header of a layer it may not use.
# The layers are the folders under src/; each may include its own headers,
# those of the layers listed for it below, and nothing else, except for the
# few includes listed with their reasons in `exceptions`.
#
#   scripts/check-layers.sh [SRC_DIR]     (default: the src/ next to this script)
#
# Exit status: 0 clean; 1 when an include breaks the layering (each one is
# printed as "FILE includes HEADER (layer L may not use layer M)") or an
# exception below is no longer used; 2 usage.
set -euo pipefail

src=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}
[ -d "$src" ] || { echo "check-layers: no folder $src" >&2; exit 2; }

# What each layer may use besides itself.
declare -A may_use=(
    [runtime]=""
    [config]="runtime"
    [metadata]="runtime"
    [http]="runtime"
    [core]="runtime config metadata"
    [sources]="runtime config core"
    [listeners]="runtime config core"
    [directory]="runtime config core"
    [admin]="runtime config metadata core sources listeners directory"
    [server]="runtime config metadata core sources listeners directory admin"
)

# FILE HEADER: the reason. No layer reaches up: what the core and the front
# door need from the layers above them, server/ installs at start-up. What is
# left here is an include past a layer's list that the design needs.
exceptions="
listeners/protocol_corvane2Client.cpp metadata/metadata.h: the Quavera listener's access-log title is read from the stream's XML metadata
"

declare -A used_exceptions=()
is_exception() {
    local file=$1 header=$2 line
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        if [ "${line%%:*}" = "$file $header" ]; then
            used_exceptions["$file $header"]=1
            return 0
        fi
    done <<<"$exceptions"
    return 1
}

bad=0
while IFS= read -r path; do
    file=${path#"$src"/}
    layer=${file%%/*}
    if [ -z "${may_use[$layer]+set}" ]; then
        echo "$file: layer $layer is not in the layering table of check-layers.sh"
        bad=1
        continue
    fi
    while IFS= read -r header; do
        used=${header%%/*}
        [ "$used" = "$header" ] && continue # a header of its own folder, named without one
        [ "$used" = "$layer" ] && continue
        case " ${may_use[$layer]} " in *" $used "*) continue ;; esac
        is_exception "$file" "$header" && continue
        echo "$file includes $header (layer $layer may not use layer $used)"
        bad=1
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$path")
done < <(find "$src" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# An exception nothing needs any more would let the next such include in
# unnoticed.
while IFS= read -r line; do
    [ -n "$line" ] || continue
    if [ -z "${used_exceptions["${line%%:*}"]+set}" ]; then
        echo "exception no longer needed: ${line%%:*}"
        bad=1
    fi
done <<<"$exceptions"

exit $bad
