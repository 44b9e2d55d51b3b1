#!/bin/sh
# Reads quillbrix's value files from a shell script.
#
#   read-values.sh [OUTDIR]               every value file: name, tab, values
#   read-values.sh OUTDIR NAME [FIELD]    one device's values, or one field of them
#
# OUTDIR defaults to /run/quillbrix. A value file holds one line; the two
# board kinds add a second line, a column header, which is skipped here. The
# values of a board are separated by ";"; FIELD picks one (1 = the first).
# The daemon rewrites a value file in place, so a read can meet it empty for
# an instant: that read is repeated. A file that is older than QB_MAXAGE
# seconds (default 300) means that the device has not answered well since:
# NAME mode then fails, like for a missing file.
set -u
dir=${1:-/run/quillbrix}
dir=${dir%/}

# The first line of a value file, without the blanks that pad a board's
# temperature; fails when there is none.
first_line() {
    for _ in 1 2 3; do
        line=$(head -n 1 "$1" 2>/dev/null | tr -d ' ')
        [ -n "$line" ] && { printf '%s\n' "$line"; return 0; }
        sleep 0.1
    done
    return 1
}

if [ $# -ge 2 ]; then
    file=$dir/${2}v.txt
    [ -f "$file" ] || { echo "read-values: no value file $file" >&2; exit 1; }
    age=$(( $(date +%s) - $(stat -c %Y "$file") ))
    if [ "$age" -gt "${QB_MAXAGE:-300}" ]; then
        echo "read-values: $file is $age s old" >&2
        exit 1
    fi
    line=$(first_line "$file") || { echo "read-values: $file is empty" >&2; exit 1; }
    if [ $# -ge 3 ]; then
        printf '%s\n' "$line" | cut -d ';' -f "$3"
    else
        printf '%s\n' "$line"
    fi
    exit 0
fi

found=0
for file in "$dir"/*v.txt; do
    [ -f "$file" ] || continue
    name=$(basename "$file" v.txt)
    if line=$(first_line "$file"); then
        printf '%s\t%s\n' "$name" "$line"
        found=1
    fi
done
[ "$found" = 1 ] || { echo "read-values: no value files in $dir" >&2; exit 1; }
