# shellcheck shell=bash
# Pieces the benchmark scripts share; sourced, not run.
#
# The scripts print their own figures, and when BENCH_RESULTS names a file they also append
# "key value" lines to it, from which bench/run-all prints one table.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
ratio() { echo "$1 / $2" | bc -l; }

record() {
  if [ -n "${BENCH_RESULTS:-}" ]; then echo "$1 $2" >> "$BENCH_RESULTS"; fi
}

require() {  # require <bin-dir> <program>...
  local dir=$1
  shift
  for program in "$@"; do
    [ -x "$dir/$program" ] || { echo "missing $dir/$program: build the preset first" >&2; exit 2; }
  done
}

shorter() { if [ -z "$1" ] || (( $(echo "$2 < $1" | bc -l) )); then echo "$2"; else echo "$1"; fi; }

best_of() {  # best_of <n> <command>...: the shortest wall time in seconds, output discarded
  local n=$1 best=""
  shift
  for _ in $(seq "$n"); do
    local s e t
    s=$(now); "$@" > /dev/null 2>&1; e=$(now)
    t=$(elapsed "$s" "$e")
    if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}

median() {  # the median of the numbers on standard input, one a line
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_tree <dir> <files> <mebibytes> <bin-dir>: an installation as the launcher finds it,
# <dir>/data/QEVDON/ (so XDG_DATA_HOME=<dir>/data), holding <files> game files of random content
# whose sizes are random around the mean (the same sizes every run), the client stand-in and the
# version file; its file list in <dir>/list.json, and every installed file, NUL-separated in byte
# order, in <dir>/files.
bench_tree() {
  local dir=$1 files=$2 megabytes=$3 bin=$4
  local install=$dir/data/QEVDON
  mkdir -p "$install"
  awk -v n="$files" -v total=$((megabytes * 1024 * 1024)) 'BEGIN {
    srand(1); for (i = 0; i < n; i++) { s[i] = 1 + int(rand() * 2 * total / n); sum += s[i] }
    for (i = 0; i < n; i++) printf "d%02d/f%05d.bin %d\n", i % 50, i, int(s[i] * total / sum) + 1 }' |
  while read -r name size; do
    mkdir -p "$install/$(dirname "$name")"
    head -c "$size" /dev/urandom > "$install/$name"
  done
  cp "$bin/Tessel.exe" "$install/Tessel.exe"
  echo "3.6.0.0" > "$install/VERSION"
  "$bin/brannock-publish" build "$install" -o "$dir/list.json"
  find "$install" -type f -print0 | LC_ALL=C sort -z > "$dir/files"
}

# nginx_start <dir> <port> <root> [access-log] [directives]: nginx in the foreground of a
# background job, serving <root> on 127.0.0.1:<port>, its files below <dir>; sets nginx_pid. The
# access log, when asked for, has one line per request: time, status, request, body bytes sent
# (also of an answer cut off). <directives> go into the server block as they are.
nginx_pid=""
nginx_start() {
  local dir=$1 port=$2 root=$3 log=${4:-off} directives=${5:-}
  mkdir -p "$dir/logs"
  # nginx workers drop to an unprivileged user: they must be able to reach and read the tree.
  chmod 755 "$dir"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  log_format brief '\$msec \$status \$request_uri \$body_bytes_sent';
  access_log $log$([ "$log" = off ] || echo " brief");
  sendfile on;
  client_body_temp_path $dir/logs;
  proxy_temp_path $dir/logs;
  fastcgi_temp_path $dir/logs;
  uwsgi_temp_path $dir/logs;
  scgi_temp_path $dir/logs;
  server {
    listen 127.0.0.1:$port;
    root $root;
    $directives
  }
}
CONF
  /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "nginx did not start on 127.0.0.1:$port" >&2
  return 1
}

nginx_stop() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
