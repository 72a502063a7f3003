#!/usr/bin/env bash
# Two built servers of 10,000 online users each link over loopback: each gets
# its own data root (prepared as for bench/serve_load.sh, under its own name),
# napbench holds 10,000 idle clients on each, then both store a linked-server
# row for the other over their administration API (both dial; one link
# stays). Measured from outside: the seconds from storing the rows until a
# client on each side sees the other side's last user (whois), the clients
# each side dropped meanwhile, and each server's resident memory before and
# after.
#   bench/link_pair_load.sh [--build-dir DIR] [--users N] [--compression auto|max]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
users=10000
compression=auto
while (($#)); do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift ;;
    --users) users=$2; shift ;;
    --compression) compression=$2; shift ;;
    *) echo "usage: bench/link_pair_load.sh [--build-dir DIR] [--users N] [--compression auto|max]" >&2; exit 2 ;;
  esac
  shift
done

server=$build/server/brellix-server
prepare=$build/bench/brellix-serve-load-prepare
napbench_source=$root/../shared/bench/napbench.cpp
[[ -x $server && -x $prepare ]] || { echo "link_pair_load: build brellix-server and brellix-serve-load-prepare first" >&2; exit 1; }
[[ -f $napbench_source ]] || { echo "link_pair_load: $napbench_source is missing" >&2; exit 1; }

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/brellix-link-pair.XXXXXX")
napbench=$run_dir/napbench
g++ -O2 -std=c++20 "$napbench_source" -o "$napbench" -lpthread
ulimit -n "$(ulimit -Hn)"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$run_dir/roots"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

declare -A port admin pid
start_server() {
  local name=$1
  local data=$run_dir/roots/$name
  mkdir -p "$data"
  "$server" init --data-dir "$data" >"$run_dir/$name.init.log" 2>&1
  port[$name]=$(free_port)
  admin[$name]=$(free_port)
  "$prepare" --data-root "$data" --port "${port[$name]}" --name "$name"
  "$server" serve --data-root "$data" --admin-bind "127.0.0.1:${admin[$name]}" >"$run_dir/$name.server.log" 2>&1 &
  pid[$name]=$!
  pids+=("$!")
  for _ in $(seq 1 300); do
    if (echo >"/dev/tcp/127.0.0.1/${port[$name]}") 2>/dev/null && (echo >"/dev/tcp/127.0.0.1/${admin[$name]}") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "link_pair_load: $name did not start (see $run_dir/$name.server.log)" >&2
  exit 1
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# Stores on `$1` the row that links it to `$2`.
add_link() {
  local from=$1 to=$2
  local body
  body=$(printf '{"compressionMode":"%s","hostname":"%s","port":%s,"enabled":true,"password":"linkpass","remotePassword":"linkpass","lanOverrideIp":"127.0.0.1","reconnectSeconds":1,"authentication":"password"}' \
    "$compression" "$to" "${port[$to]}")
  curl -sS -o "$run_dir/$from.link.json" -w '%{http_code}' -X POST \
    -H "Origin: http://127.0.0.1:${admin[$from]}" -H 'Content-Type: application/json' \
    --data "$body" "http://127.0.0.1:${admin[$from]}/api/v1/admin/linked-servers"
}

# Logs in as `$2` on the server at port `$1`, writes `$5`.ready, waits for
# the file `$5` (the time the rows were stored, in epoch seconds), then asks
# whois `$3` until the answer is "online" (604) or `$4` seconds pass; prints
# the seconds from the rows to that answer, or "never".
whois_until_online() {
  python3 - "$1" "$2" "$3" "$4" "$5" <<'EOF'
import os, socket, struct, sys, time
port, me, target, limit, start_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
def frame(kind, text):
    data = text.encode()
    return struct.pack('<HH', len(data), kind) + data
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(2)
buf = b''
def read_frame():
    global buf
    while len(buf) < 4 or len(buf) < 4 + struct.unpack('<H', buf[:2])[0]:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit('closed')
        buf += chunk
    length, kind = struct.unpack('<HH', buf[:4])
    body = buf[4:4 + length]
    buf = buf[4 + length:]
    return kind, body
s.sendall(frame(2, me + ' benchpw 6699 "whois-probe 1" 3'))
while True:
    kind, body = read_frame()
    if kind == 3:
        break
    if kind == 0:
        raise SystemExit('login refused: ' + body.decode(errors='replace'))
open(start_file + '.' + me, 'w').close()
while not os.path.exists(start_file):
    time.sleep(0.01)
time.sleep(0.01)
start = float(open(start_file).read())
while time.time() - start < limit:
    s.sendall(frame(603, target))
    try:
        while True:
            kind, body = read_frame()
            if kind in (604, 404, 605):
                break
    except socket.timeout:
        continue
    if kind == 604:
        print('%.2f' % (time.time() - start))
        sys.exit(0)
    time.sleep(0.05)
print('never')
EOF
}

start_server alpha.bench
start_server beta.bench
# The clients stay for 150 s: the link must form within that.
idlers=()
for name in alpha.bench beta.bench; do
  prefix=${name%%.*}
  env PORT="${port[$name]}" SERVER_PID="${pid[$name]}" NICKPFX="$prefix" TIMEOUT=400 \
    "$napbench" idle "$users" 100 150 >"$run_dir/$name.idle.txt" 2>"$run_dir/$name.idle.err" &
  idlers+=("$!")
done
# Wait until both servers hold their clients.
for _ in $(seq 1 600); do
  a=$(ls /proc/"${pid[alpha.bench]}"/fd 2>/dev/null | wc -l)
  b=$(ls /proc/"${pid[beta.bench]}"/fd 2>/dev/null | wc -l)
  ((a >= users && b >= users)) && break
  sleep 0.5
done
sleep 2
rss_a0=$(rss_kb "${pid[alpha.bench]}")
rss_b0=$(rss_kb "${pid[beta.bench]}")
last=$((users - 1))

whois_until_online "${port[alpha.bench]}" probea "betai$last" 120 "$run_dir/start" >"$run_dir/a_sees_b.txt" &
probe_a=$!
whois_until_online "${port[beta.bench]}" probeb "alphai$last" 120 "$run_dir/start" >"$run_dir/b_sees_a.txt" &
probe_b=$!
for _ in $(seq 1 600); do
  [[ -f $run_dir/start.probea && -f $run_dir/start.probeb ]] && break
  sleep 0.05
done
started=$(date +%s.%N)
code_a=$(add_link alpha.bench beta.bench)
code_b=$(add_link beta.bench alpha.bench)
echo "$started" >"$run_dir/start.tmp" && mv "$run_dir/start.tmp" "$run_dir/start"
[[ $code_a == 201 && $code_b == 201 ]] || { echo "link_pair_load: the rows were refused ($code_a, $code_b)" >&2; exit 1; }
wait "$probe_a" || true
wait "$probe_b" || true
rss_a1=$(rss_kb "${pid[alpha.bench]}")
rss_b1=$(rss_kb "${pid[beta.bench]}")
ended_a=$(grep -c 'BRELLIX_SERVER_LINK_ENDED' "$run_dir/alpha.bench.server.log" || true)
ended_b=$(grep -c 'BRELLIX_SERVER_LINK_ENDED' "$run_dir/beta.bench.server.log" || true)
# The idle clients report at the end of their hold: how many each side lost.
for idler in "${idlers[@]}"; do wait "$idler" || true; done

printf '\nbrellix-server link of two servers of %s users: %s cores, load average %s\n' "$users" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'from storing the rows: alpha sees beta'"'"'s last user after %s s, beta sees alpha'"'"'s after %s s\n' \
  "$(cat "$run_dir/a_sees_b.txt")" "$(cat "$run_dir/b_sees_a.txt")"
for name in alpha.bench beta.bench; do
  printf '%s clients: %s\n' "$name" "$(grep -o 'admitted=[0-9]* .*dropped_in_hold=[0-9]*' "$run_dir/$name.idle.txt" || echo "(no result; see $run_dir/$name.idle.err)")"
done
printf 'resident memory: alpha %s -> %s kB, beta %s -> %s kB\n' "$rss_a0" "$rss_a1" "$rss_b0" "$rss_b1"
printf 'link-ended lines: alpha %s, beta %s\n' "$ended_a" "$ended_b"
echo "raw output: $run_dir"
