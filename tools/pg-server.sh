#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, on the loopback only.
#
#   bash tools/pg-server.sh start DIR   # prints the port; database "quorvel", user "postgres"
#   bash tools/pg-server.sh stop DIR
#
# Uses Debian's postgresql binaries (/usr/lib/postgresql/*/bin, the newest).
# The cluster lives in DIR/data, its log in DIR/log; trust authentication,
# TCP on 127.0.0.1 only (no Unix socket), fsync off. initdb refuses to run
# as root, so as root the server runs as the user `nobody`, its cluster in a
# directory of its own under /tmp (DIR may be one nobody cannot enter, as
# R's tempdir() is), whose path is kept in DIR/cluster.
# Every wait has a time-out; exits non-zero, with the reason on stderr, when
# the server cannot be had.
set -uo pipefail
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: bash tools/pg-server.sh start|stop DIR" >&2
  exit 2
fi

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "no PostgreSQL server binaries in /usr/lib/postgresql/*/bin (apt-get install postgresql)" >&2
  exit 1
fi

as_owner=()
if [ "$(id -u)" = 0 ]; then
  if ! command -v runuser >/dev/null 2>&1; then
    echo "running as root without runuser: cannot run initdb as another user" >&2
    exit 1
  fi
  as_owner=(runuser -u nobody --)
fi
run() { timeout 60 "${as_owner[@]}" "$@"; }

case "$cmd" in
  start)
    mkdir -p "$dir" || exit 1
    work=$dir
    if [ "$(id -u)" = 0 ]; then
      work=$(mktemp -d /tmp/quorvel-pg.XXXXXX) || exit 1
      chown nobody "$work" || exit 1
    fi
    echo "$work" >"$dir/cluster"
    if ! run "$bin/initdb" -D "$work/data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
         >"$dir/initdb.log" 2>&1; then
      echo "initdb failed: $(tail -n 3 "$dir/initdb.log")" >&2
      rm -rf "$work"
      exit 1
    fi
    # A free port: the first of a few random ones that nothing answers on.
    port=""
    for _ in $(seq 1 50); do
      p=$(( 20000 + RANDOM % 40000 ))
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
    done
    if [ -z "$port" ]; then echo "no free port found on 127.0.0.1" >&2; exit 1; fi
    opts="-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c fsync=off"
    opts="$opts -c synchronous_commit=off -c full_page_writes=off"
    if ! run "$bin/pg_ctl" -D "$work/data" -l "$work/log" -o "$opts" -w -t 30 start >/dev/null; then
      echo "the server did not start: $(tail -n 3 "$work/log" 2>/dev/null)" >&2
      exit 1
    fi
    echo "$port" >"$dir/port"
    if ! run "$bin/createdb" -h 127.0.0.1 -p "$port" -U postgres quorvel; then
      echo "createdb failed" >&2
      run "$bin/pg_ctl" -D "$work/data" -m immediate -w -t 30 stop >/dev/null 2>&1
      exit 1
    fi
    echo "$port"
    ;;
  stop)
    [ -f "$dir/cluster" ] || exit 0
    work=$(cat "$dir/cluster")
    if [ -d "$work/data" ]; then
      run "$bin/pg_ctl" -D "$work/data" -m immediate -w -t 30 stop >/dev/null 2>&1
    fi
    rm -rf "$work" "$dir"
    ;;
  *)
    echo "usage: bash tools/pg-server.sh start|stop DIR" >&2
    exit 2
    ;;
esac
