#!/usr/bin/env bash
# Runs a Wine test program with TAVRIN_TRACE naming a FIFO whose reader does as told, then
# checks the lines the reader got:
#   trace_fifo.sh none|reads|stalls|leaves FIFO PORT COMMAND...
#   none: no reader at all (the library opens no trace and holds up nothing); reads: a reader
#   that reads everything; stalls: one that reads the first 4096 bytes, then never reads again;
#   leaves: one that reads 1000 bytes and goes away. The command makes 3000 exchanges of
#   "freq?\r" on PORT (FifoReader.HoldsUpNothing) and must pass.
set -uo pipefail
how=${1:?none, reads, stalls or leaves}
fifo=${2:?fifo path}
port=${3:?port}
shift 3
got=$fifo.got
rm -f "$fifo" "$got"
mkfifo "$fifo" || exit 1
reader=
case $how in
  none) ;;
  reads) cat <"$fifo" >"$got" & reader=$! ;;
  stalls) { head -c 4096 >"$got"; exec sleep 600; } <"$fifo" & reader=$! ;;
  leaves) head -c 1000 <"$fifo" >"$got" & reader=$! ;;
  *) echo "trace_fifo: unknown reader '$how'" >&2; exit 2 ;;
esac
TAVRIN_TRACE="Z:${fifo//\//\\}" "$@"
status=$?
if [ "$how" = reads ]; then
  wait "$reader"  # the program's exit closed the FIFO: cat ends
elif [ -n "$reader" ]; then
  kill "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null
fi
rm -f "$fifo"
[ $status -eq 0 ] || exit $status
[ "$how" = none ] && exit 0

fail() {
  echo "trace_fifo ($how): $*" >&2
  echo "--- what the reader got:" >&2
  head -c 2000 "$got" >&2
  exit 1
}
# Whole lines only: a reader that stopped may have cut the last one.
if [ -n "$(tail -c 1 "$got")" ]; then lines=$(sed '$d' "$got"); else lines=$(cat "$got"); fi
[ -n "$lines" ] || fail "no whole line reached the FIFO"
open="^[0-9]+ $port open result=[0-9]+$"
exchange="^[0-9]+ $port exchange sent=\"freq\\?\\\\r\" reply=\"freq\\?\\\\r100\\\\r> \" code=0 ms=[0-9]+$"
lost='^[0-9]+ - trace lost=[0-9]+$'
close="^[0-9]+ $port close index=[0-9]+ result=0$"
head -n 1 <<<"$lines" | grep -Eq "$open" || fail "the first line is not the open"
bad=$(grep -Ev "$open|$exchange|$lost|$close" <<<"$lines" | head -n 3)
[ -z "$bad" ] || fail "lines of no trace form: $bad"
exchanges=$(grep -Ec "$exchange" <<<"$lines")
[ "$exchanges" -gt 0 ] || fail "no exchange line"
if [ "$how" = reads ]; then
  # Every exchange is there, or counted in a lost line before a later one.
  tail -n 1 <<<"$lines" | grep -Eq "$close" || fail "the last line is not the close"
  dropped=$(awk -F 'lost=' '/ - trace lost=/ {n += $2} END {print n + 0}' <<<"$lines")
  [ $((exchanges + dropped)) -eq 3000 ] || fail "$exchanges exchange lines and $dropped lost, not 3000"
fi
exit 0
