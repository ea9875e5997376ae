#!/usr/bin/env bash
# CTest fixture of the Wine tests: a fresh Wine prefix with tavrin-sim instruments behind COM
# ports, kept running between the tests, and torn down after them.
#   wine_fixture.sh start NAME [COM:ARGS ...]   e.g. COM5 "COM12:--id Second" COM7:--silent
#   wine_fixture.sh stop NAME
# The prefix is build/wine/NAME/prefix (scripts/wine-env.sh); TAVRIN_SIM names tavrin-sim.
set -uo pipefail
action=${1:?start or stop}
name=${2:?prefix name}
shift 2

# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/../../scripts/wine-env.sh"
dir=$WINE_ENV_ROOT/build/wine/$name
pids=$dir/sims.pids

stop_left_over() {
  [ -f "$pids" ] || return 0
  local pid
  while read -r pid; do
    kill -TERM "$pid" 2>/dev/null
  done <"$pids"
  rm -f "$pids"
  if [ -d "$dir/prefix" ]; then
    WINEPREFIX=$dir/prefix wineserver -k >/dev/null 2>&1
    WINEPREFIX=$dir/prefix timeout 30 wineserver -w >/dev/null 2>&1
  fi
  return 0
}

case $action in
  start)
    stop_left_over
    wine_env_init "$name" || exit 1
    for instrument in "$@"; do
      com=${instrument%%:*}
      args=()
      [ "$instrument" != "$com" ] && read -r -a args <<<"${instrument#*:}"
      # --id takes the rest of the words: identifications hold spaces.
      if [ "${args[0]:-}" = --id ]; then args=(--id "${args[*]:1}"); fi
      if ! wine_start_sim "$com" "${args[@]}"; then
        printf '%s\n' "${WINE_SIM_PIDS[@]}" >"$pids"
        exit 1
      fi
    done
    printf '%s\n' "${WINE_SIM_PIDS[@]}" >"$pids"
    echo "wine_fixture: $WINEPREFIX with ${#WINE_SIM_PIDS[@]} instruments"
    ;;
  stop)
    stop_left_over
    echo "wine_fixture: $name stopped"
    ;;
  *)
    echo "usage: $0 start|stop NAME [COM:ARGS ...]" >&2
    exit 2
    ;;
esac
