#!/usr/bin/env bash
# Runs a Wine test program with TAVRIN_TRACE naming a FIFO whose reader does as told:
#   trace_fifo.sh none|stalls|leaves FIFO COMMAND...
#   none: no reader at all; stalls: a reader that never reads; leaves: one that reads 1000
#   bytes and goes away. The command's status is the script's.
set -uo pipefail
how=${1:?none, stalls or leaves}
fifo=${2:?fifo path}
shift 2
rm -f "$fifo"
mkfifo "$fifo" || exit 1
reader=
case $how in
  none) ;;
  stalls) sleep 600 <"$fifo" & reader=$! ;;
  leaves) head -c 1000 <"$fifo" >/dev/null & reader=$! ;;
  *) echo "trace_fifo: unknown reader '$how'" >&2; exit 2 ;;
esac
TAVRIN_TRACE="Z:${fifo//\//\\}" "$@"
status=$?
[ -n "$reader" ] && kill "$reader" 2>/dev/null
rm -f "$fifo"
exit $status
