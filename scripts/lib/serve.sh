# Runs one service program in the foreground the way scripts/serve does: builds, starts the private
# MariaDB (data in .data/, ignored by git) and the identity stub, then the program with its
# settings filled in. Ctrl-C stops all three. Source it from the checkout's root, then:
#   serve_program build/rota                                      # scripts/serve
#   serve_program build/examples/orders/orders examples/orders/schema.sql   # scripts/serve-example
# It builds only the program's own target (CMake names an executable after its target) and the
# stub, not the tests.

# Whether something accepts on 127.0.0.1:PORT.
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until PID's program accepts on PORT; false if it ends first or 30 s pass.
wait_for_port() {
  local port=$1 pid=$2 i
  for i in $(seq 1 300); do
    port_answers "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

serve_program() {
  local program=$1 schema=${2:-}
  scripts/deps
  cmake --preset release >/dev/null
  cmake --build --preset release --target "${program##*/}" identity_stub

  if port_answers 8081; then
    echo "serve: port 8081 is taken: stop what listens there first" >&2
    exit 1
  fi
  if [ -z "${AUTH_HOST:-}" ] && port_answers 8090; then
    echo "serve: port 8090 is taken, so the identity stub cannot listen there: stop what holds it," \
      "or set AUTH_HOST to an identity service of your own" >&2
    exit 1
  fi

  mkdir -p .data
  chmod 700 .data
  if [ ! -s .data/db-password ]; then
    (umask 077; head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >.data/db-password)
  fi
  local password
  password=$(cat .data/db-password)

  source scripts/lib/mariadb.sh
  SERVE_PIDS=()
  trap serve_cleanup EXIT INT TERM HUP
  mariadb_start "$PWD/.data/mariadb" "$password" || exit 1
  if [ -n "$schema" ]; then
    mariadb --no-defaults --socket="$PWD/.data/mariadb/mysqld.sock" -u root rota <"$schema" || exit 1
  fi

  local auth_host=${AUTH_HOST:-127.0.0.1:8090}
  if [ -z "${AUTH_HOST:-}" ]; then
    build/identity_stub 8090 &
    SERVE_PIDS+=($!)
    wait_for_port 8090 "${SERVE_PIDS[-1]}" || { echo "serve: the identity stub did not start on 8090" >&2; exit 1; }
  fi

  DB_USER=app DB_PASSWORD="$password" DB_HOST=127.0.0.1 DB_NAME=rota AUTH_HOST="$auth_host" "$program" &
  SERVE_PIDS+=($!)
  local service=${SERVE_PIDS[-1]}
  if ! wait_for_port 8081 "$service"; then
    wait "$service"
    exit $?
  fi
  echo "serve: $program is serving on :8081 (database rota on 127.0.0.1:3306, identity service $auth_host)" >&2
  wait "$service"
}

serve_cleanup() {
  trap - EXIT INT TERM HUP
  local pid
  for pid in "${SERVE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  mariadb_stop
}
