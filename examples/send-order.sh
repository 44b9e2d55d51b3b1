#!/bin/sh
# Gives quillbrix an order for one device through its mailbox file.
#
#   send-order.sh OUTDIR NAME ORDER
#
# ORDER: 1 (output on), 0 (output off), r (reset the adapter) or an EEPROM
# command of 7 characters S;AA;VV (S the output state that stays afterwards).
# The daemon reads the mailbox before every poll and rewrites it in place,
# without a lock. The order is therefore written to a temporary file in the
# same directory and renamed into place: the daemon sees either the old or the
# new file, never half of one. The file must stay writable for the daemon
# (group quillbrix, mode 664): one it may not write counts as no order.
set -eu
[ $# -eq 3 ] || { echo "usage: send-order.sh OUTDIR NAME ORDER" >&2; exit 2; }
dir=${1%/}
name=$2
order=$3
case $order in
    0 | 1 | r) ;;
    ?\;??\;??) ;;
    *) echo "send-order: ORDER is 1, 0, r or S;AA;VV, not '$order'" >&2; exit 2 ;;
esac
case $name in
    '' | */*) echo "send-order: bad device name '$name'" >&2; exit 2 ;;
esac
tmp=$(mktemp "$dir/.${name}o.XXXXXX")
trap 'rm -f "$tmp"' EXIT
printf '%s\n' "$order" >"$tmp"
chmod 664 "$tmp"
mv -f "$tmp" "$dir/${name}o.txt"
trap - EXIT
