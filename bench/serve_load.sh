#!/usr/bin/env bash
# Load runs against the built server, measured from outside by napbench over
# loopback: logins (unregistered, and of registered accounts), channel
# fan-out, private messages, searches, a mixed run, 5,000 idle clients, and 10,000 idle clients with the server pinned to two
# cores (or --server-cpus) while a small mixed load measures private-message round trips. Each
# scenario gets a fresh data root prepared through the server's own stores.
# Beside each figure the table gives the server's CPU seconds per thousand
# units of it (logins, deliveries, messages, searches). The floor scenario
# measures what the kernel alone costs for one read and one write per frame
# (bench/kernel_floor.cpp, no server), the bound a delivery is compared with.
# Each row ends with the server's resident memory read as soon as its run is
# over and its peak (server_rss_now_kb, server_rss_peak_kb), then two seconds
# later (server_rss_end_kb) with the heap-and-stacks part of it
# (server_anon_end_kb). login_long, fanout_long and search_long repeat
# login, fanout and search with ten, ten and fifty times the work, over a
# window the CPU figure (clock ticks of 10 ms) resolves. scale runs only
# when named in --only: as many idle clients from many loopback addresses as
# the session limit leaves room for (bench/many_clients.cpp), with logins and
# a 10,000-member channel measured while they stay.
#   bench/serve_load.sh [--build-dir DIR] [--server-cpus LIST] [--client-cpus LIST]
#                       [--only SCENARIO...]
# Without --build-dir it measures the release server (scripts/build --release,
# built or brought up to date first); with it, the server built in DIR (built
# there when it is missing).
# --server-cpus and --client-cpus pin the server and napbench to CPU lists
# (taskset's form, "0-7"), so a larger machine can measure an 8-core server
# with the load generator on cores of its own. idle2's server takes
# --server-cpus too, and CPUs 0,1 without it; its clients take --client-cpus.
# Prints one table; the raw napbench lines are kept in the run folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
only=()
server_cpus=()
client_cpus=()
while (($#)); do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift ;;
    --server-cpus) server_cpus=(taskset -c "$2"); shift ;;
    --client-cpus) client_cpus=(taskset -c "$2"); shift ;;
    --only) shift; only=("$@"); break ;;
    *) echo "usage: bench/serve_load.sh [--build-dir DIR] [--server-cpus LIST] [--client-cpus LIST] [--only SCENARIO...]" >&2; exit 2 ;;
  esac
  shift
done

napbench_source=$root/../shared/bench/napbench.cpp
[[ -f $napbench_source ]] || { echo "serve_load: $napbench_source is missing" >&2; exit 1; }
if [[ -z $build ]]; then
  build=$root/build-release
  "$root/scripts/build" --release brellix-server brellix-serve-load-prepare
fi
server=$build/server/brellix-server
prepare=$build/bench/brellix-serve-load-prepare
if [[ ! -x $server || ! -x $prepare ]]; then
  "$root/scripts/build" --dir "$build" brellix-server brellix-serve-load-prepare
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/brellix-serve-load.XXXXXX")
napbench=$run_dir/napbench
g++ -O2 -std=c++20 "$napbench_source" -o "$napbench" -lpthread
kernel_floor=$run_dir/kernel_floor
g++ -O2 -std=c++20 "$root/bench/kernel_floor.cpp" -o "$kernel_floor" -lpthread
ulimit -n "$(ulimit -Hn)"
# napbench runs with one descriptor open near the top of its table, so the
# kernel sizes the table once, at its start. Otherwise the table grows while
# napbench's threads are connecting, and in a process of several threads each
# growth waits for an RCU grace period (8-30 ms here, four to six times in a
# login run) with every thread of the load generator stopped: the latencies
# it reports would then be its own.
fd_headroom=$(($(ulimit -n) - 1))
((fd_headroom <= 16383)) || fd_headroom=16383
run_napbench() {
  (
    eval "exec $fd_headroom</dev/null"
    exec "$@"
  )
}

server_pid=""
stop_server() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
trap 'stop_server; rm -rf "$run_dir/roots"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Starts a server on a fresh data root; `$1` is a command prefix (taskset).
# `prepare_args` go to the data root's preparation.
port=0
prepare_args=()
start_server() {
  local name=$1; shift
  local data=$run_dir/roots/$name
  rm -rf "$data"
  mkdir -p "$data"
  "$server" init --data-dir "$data" >"$run_dir/$name.init.log" 2>&1
  port=$(free_port)
  "$prepare" --data-root "$data" --port "$port" ${prepare_args[@]+"${prepare_args[@]}"}
  local prefix=("$@")
  ((${#prefix[@]})) || prefix=(${server_cpus[@]+"${server_cpus[@]}"})
  ${prefix[@]+"${prefix[@]}"} "$server" serve --data-root "$data" --admin-bind 127.0.0.1:0 >"$run_dir/$name.server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    if (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "serve_load: the server of $name did not start (see $run_dir/$name.server.log)" >&2
  exit 1
}

# Runs napbench against the running server; its line goes to $run_dir/$name.txt.
bench() {
  local name=$1; shift
  run_napbench ${client_cpus[@]+"${client_cpus[@]}"} env PORT="$port" SERVER_PID="$server_pid" "$@" >"$run_dir/$name.txt" 2>"$run_dir/$name.err" || {
    echo "serve_load: $name exited with $? ($(tail -n 3 "$run_dir/$name.err" | tr '\n' ' '))" >&2
  }
  # The server's resident memory two seconds after the scenario is over,
  # beside its figures: the whole, and the part of it that is its heap and
  # stacks (the rest maps the program's and the libraries' files).
  # Also read at once, before the server has had a quiet moment to give
  # memory back, and its peak over the whole run (each scenario has a server
  # of its own).
  local rss now
  now=$(awk '/^VmHWM:/ { h = $2 } /^VmRSS:/ { r = $2 } END { if (r != "") print "server_rss_now_kb=" r " server_rss_peak_kb=" h }' \
    "/proc/$server_pid/status" 2>/dev/null || true)
  [[ -n $now ]] && sed -i '/./ s/$/'" $now/" "$run_dir/$name.txt"
  sleep 2
  rss=$(awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { if (r != "") print "server_rss_end_kb=" r " server_anon_end_kb=" a }' \
    "/proc/$server_pid/status" 2>/dev/null || true)
  [[ -n $rss ]] && sed -i '/./ s/$/'" $rss/" "$run_dir/$name.txt"
  return 0
}

wanted() {
  ((${#only[@]} == 0)) && return 0
  local s
  for s in "${only[@]}"; do [[ $s == "$1" ]] && return 0; done
  return 1
}

if wanted login; then
  start_server login; bench login "$napbench" login 900 100; stop_server
fi
if wanted login_long; then
  # Ten times the clients: a window of a few tenths of a second, which the
  # CPU figure (counted in clock ticks of 10 ms) resolves.
  start_server login_long; bench login_long "$napbench" login 9000 100; stop_server
fi
if wanted registered; then
  # Registered accounts: every login verifies an Argon2id hash (19 MiB, two
  # passes) on the blocking pool under the password gate.
  prepare_args=(--registered 900 --registered-prefix reg --registered-password benchpw)
  start_server registered; bench registered NICKPFX=reg "$napbench" login 900 100; stop_server
  prepare_args=()
fi
if wanted fanout; then
  start_server fanout; bench fanout WORKERS=4 "$napbench" fanout 500 200; stop_server
fi
if wanted fanout_long; then
  # Ten times the messages: about a million deliveries, a window of a few
  # tenths of a second that the CPU figure resolves (fanout's 100,000 take
  # about 50 ms, five clock ticks).
  start_server fanout_long; bench fanout_long WORKERS=4 "$napbench" fanout 500 2000; stop_server
fi
if wanted pm; then
  start_server pm; bench pm "$napbench" pm 500 100; stop_server
fi
if wanted search; then
  start_server search; bench search "$napbench" search 100 200 100; stop_server
fi
if wanted search_long; then
  # As search, with 5,000 searches each way: long enough for the CPU figure.
  start_server search_long; bench search_long "$napbench" search 100 200 5000; stop_server
fi
if wanted mixed; then
  start_server mixed; bench mixed CHANNEL='#mixed' "$napbench" mixed 30; stop_server
fi
if wanted idle; then
  start_server idle; bench idle "$napbench" idle 5000 100 3; stop_server
fi
if wanted floor; then
  "$kernel_floor" 500 200 "${server_cpus[2]:--}" "${client_cpus[2]:--}" >"$run_dir/floor.txt" 2>"$run_dir/floor.err" ||
    echo "serve_load: floor exited with $? ($(tail -n 3 "$run_dir/floor.err" | tr '\n' ' '))" >&2
fi
if wanted idle2; then
  # 10,000 idle clients on two cores; a small mixed load runs while they stay.
  if ((${#server_cpus[@]})); then start_server idle2 "${server_cpus[@]}"; else start_server idle2 taskset -c 0,1; fi
  run_napbench ${client_cpus[@]+"${client_cpus[@]}"} env PORT="$port" SERVER_PID="$server_pid" NICKPFX=idl TIMEOUT=300 "$napbench" idle 10000 100 25 \
    >"$run_dir/idle2.txt" 2>"$run_dir/idle2.err" &
  idle_pid=$!
  # Wait until the idle clients are in, then measure round trips among a few more.
  for _ in $(seq 1 200); do
    [[ $(ls /proc/"$server_pid"/fd 2>/dev/null | wc -l) -ge 10000 ]] && break
    sleep 0.5
  done
  bench idle2_mixed CHANNEL='#mixed' NICKPFX=mix MIX_SHARERS=5 MIX_FILES=20 MIX_PAIRS=10 MIX_MEMBERS=10 \
    MIX_TALKERS=1 MIX_SEARCHERS=1 MIX_CHURN=2 "$napbench" mixed 10
  wait "$idle_pid" || true
  stop_server
fi

if ((${#only[@]})) && wanted scale; then
  # Only when asked for by name: as many idle clients as the server's
  # session limit leaves room for beside the other loads (its settings take
  # at most 65,535 sessions), from many loopback source addresses; while they
  # stay, logins at full speed and a channel of 10,000 members fanning out
  # (SCALE_IDLE, SCALE_LOGINS and SCALE_MEMBERS set other sizes).
  # The descriptor limits are raised for the server here and by many_clients
  # for itself.
  many_clients=$run_dir/many_clients
  g++ -O2 -std=c++20 "$root/bench/many_clients.cpp" -o "$many_clients"
  # Raising the hard limit needs CAP_SYS_RESOURCE; without it the run is
  # bounded by the hard limit, which the row reports.
  ulimit -Hn 200000 2>/dev/null && ulimit -n 200000
  scale_fd_limit=$(ulimit -n)
  prepare_args=(--max-sessions 65535)
  start_server scale
  prepare_args=()
  scale_idle=${SCALE_IDLE:-55000}
  coproc scale_holder { run_napbench ${client_cpus[@]+"${client_cpus[@]}"} env PORT="$port" SERVER_PID="$server_pid" \
    "$many_clients" "$scale_idle" 200 900 2>&1; }
  read -r -t 600 scale_line <&"${scale_holder[0]}" || true
  echo "$scale_line descriptor_limit=$scale_fd_limit" >"$run_dir/scale.txt"
  bench scale_login "$napbench" login "${SCALE_LOGINS:-9000}" 100
  # Every join tells each member already in the channel, so its members'
  # joins cost the square of their number; napbench waits 60 s for them.
  bench scale_fanout WORKERS=4 STALL=60 TIMEOUT=600 "$napbench" fanout "${SCALE_MEMBERS:-10000}" 50
  # Closing the holder's input ends its hold: it prints whether every client
  # stayed and exits.
  scale_rest=""
  if [[ -n ${scale_holder[1]:-} ]]; then
    exec {scale_holder[1]}>&-
    read -r -t 60 scale_rest <&"${scale_holder[0]}" || true
  fi
  [[ -n $scale_rest ]] && sed -i "s/\$/ $scale_rest/" "$run_dir/scale.txt"
  wait "$scale_holder_PID" 2>/dev/null || true
  stop_server
fi

# The table: each scenario's key=value pairs as napbench printed them.
printf '\nbrellix-server load runs: %s cores, load average %s%s\n' "$(nproc --all)" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "${server_cpus[@]+, server on CPUs ${server_cpus[2]}}${client_cpus[@]+, napbench on CPUs ${client_cpus[2]}}"
printf '%-12s %s\n' scenario figures
# The server's CPU seconds per thousand units of a figure: its CPU share over
# the measured window divided by the figure's rate. The mixed run shares one
# CPU figure among its loads, so each of its rates gets the whole.
cpu_per_thousand() {
  awk -v rates="$2" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); value[kv[1]] = kv[2] }
    if (!("server_cpu_pct" in value)) exit
    n = split(rates, names, ",")
    out = ""
    for (i = 1; i <= n; i++) {
      r = value[names[i]]
      unit = names[i]
      sub(/_per_s$/, "", unit)
      if (r + 0 > 0) out = out sprintf(" cpu_s_per_1k_%s=%.4f", unit, value["server_cpu_pct"] / 100 / r * 1000)
    }
    printf "%s", out
  }' <<<"$1"
}
for name in login login_long registered fanout fanout_long pm search search_long mixed idle floor idle2 idle2_mixed scale scale_login scale_fanout; do
  [[ -f $run_dir/$name.txt ]] || continue
  line=$(grep -v '^$' "$run_dir/$name.txt" | tail -n 1 || true)
  case $name in
    login | login_long | registered | scale_login) rates=logins_per_s ;;
    fanout | fanout_long | scale_fanout) rates=deliveries_per_s ;;
    pm) rates=msgs_per_s ;;
    search | search_long) rates=searches_per_s,qa_searches_per_s ;;
    mixed | idle2_mixed) rates=logins_per_s,pm_rt_per_s,chat_deliveries_per_s,searches_per_s ;;
    *) rates="" ;;
  esac
  [[ -n $line && -n $rates ]] && line+=$(cpu_per_thousand "$line" "$rates")
  printf '%-12s %s\n' "$name" "${line:-(no result; see $run_dir/$name.err)}"
done
echo "raw output: $run_dir"
