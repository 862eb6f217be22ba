# A private MariaDB server for development and tests: its own data folder, 127.0.0.1:3306 (or the
# addresses in MARIADB_BIND, comma-separated).
# Source this file, then: mariadb_start DIR PASSWORD [MARIADBD OPTIONS...]; ... mariadb_stop DIR
# It creates the database "rota" and the user "app" with the given password. Options after the
# password go to the server (a cluster node's, say); with MARIADB_NETNS=PID the server runs in that
# process's network namespace, and with MARIADB_USER=NAME as that user (DIR must be theirs).

mariadb_start() {
  local dir=$1 password=$2
  local run=() user=${MARIADB_USER:-$(id -un)}
  [ -z "${MARIADB_NETNS:-}" ] || run=(nsenter -t "$MARIADB_NETNS" -n)
  mkdir -p "$dir"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { mariadb_why "$dir/install.log" 0 "could not create its data folder"; return 1; }
  fi
  local logged  # what the log held before this start: older runs' lines say nothing about this one
  logged=$(stat -c %s "$dir/error.log" 2>/dev/null || echo 0)
  mariadb_give_mac
  # The server asks for max-connections + 46 + 16 × table-open-cache descriptors (8 cache instances,
  # 2 descriptors a table), and at least 5 × max-connections, and warns "Could not increase number
  # of max_open_files" when the limit allows fewer: the default cache of 2000 tables asks 32,546.
  # Our databases hold a few tables, so size the cache to what the hard limit allows, at most that
  # default. (Under a hard limit below 2,505 the warning stays: it then also lowers the connections.)
  local connections=500 files cache
  files=$(ulimit -Hn)
  [ "$files" = unlimited ] && files=1048576
  cache=$(((files - connections - 64) / 16))
  ((cache > 2000)) && cache=2000
  ((cache < 16)) && cache=16
  "${run[@]}" mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --port=3306 --bind-address="${MARIADB_BIND:-127.0.0.1}" --user="$user" --log-error="$dir/error.log" \
    --skip-name-resolve --innodb-buffer-pool-size=32M --max-connections="$connections" \
    --open-files-limit="$files" --table-open-cache="$cache" "${@:3}" &
  MARIADB_PID=$!
  # Ready when our server answers: a server left running on the same folder would answer on the
  # same socket while ours waits for its lock. The query reads a table, which a cluster node serves
  # only once it has joined.
  local i ready=
  for i in $(seq 1 300); do
    if [ "$(cat "$dir/mysqld.pid" 2>/dev/null)" = "$MARIADB_PID" ] &&
      mariadb --no-defaults --connect-timeout=2 --socket="$dir/mysqld.sock" -u root -e 'SELECT COUNT(*) FROM mysql.db' >/dev/null 2>&1; then
      ready=1
      break
    fi
    if ! kill -0 "$MARIADB_PID" 2>/dev/null; then mariadb_why "$dir/error.log" "$logged" "did not start"; return 1; fi
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "mariadb: the server in $dir is not ready after 30 s; is another one running on that folder?" >&2
    tail -5 "$dir/error.log" >&2
    kill "$MARIADB_PID" 2>/dev/null || true
    return 1
  fi
  mariadb --no-defaults --socket="$dir/mysqld.sock" -u root <<SQL
CREATE DATABASE IF NOT EXISTS rota;
CREATE USER IF NOT EXISTS 'app'@'%' IDENTIFIED BY '${password//\'/\'\'}';
ALTER USER 'app'@'%' IDENTIFIED BY '${password//\'/\'\'}';
GRANT ALL ON *.* TO 'app'@'%';
SQL
}

# The server derives its id (server_uid) from a MAC address, which it looks for only on interfaces
# that hold an IPv4 address; in a network namespace of our own only the loopback is there, so every
# start warns "failed to retrieve the MAC address". There, give it one: a bridge that stays down,
# holding a link-local address nothing uses. The machine's own namespace is never touched.
mariadb_give_mac() {
  [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net 2>/dev/null)" ] || return 0
  ip -4 -o addr show 2>/dev/null | awk '$2 != "lo" { found = 1 } END { exit !found }' && return 0
  { ip link add rota-mac type bridge && ip addr add 169.254.77.1/32 dev rota-mac; } 2>/dev/null || true
}

# Why the server failed, in a few lines: the ERROR lines (such as another server holding port
# 3306) that its log gained past byte OFFSET, or the end of the log when there are none.
# mariadb_why LOG OFFSET WHAT
mariadb_why() {
  local log=$1 offset=$2 what=$3 lines
  lines=$(tail -c +"$((offset + 1))" "$log" 2>/dev/null | grep -F '[ERROR]' | head -6)
  [ -n "$lines" ] || lines=$(tail -c +"$((offset + 1))" "$log" 2>/dev/null | tail -5)
  echo "mariadb: the server $what; from $log:" >&2
  printf '%s\n' "$lines" | sed 's/^/  /' >&2
}

mariadb_stop() {
  [ -n "${MARIADB_PID:-}" ] || return 0
  kill "$MARIADB_PID" 2>/dev/null || true
  wait "$MARIADB_PID" 2>/dev/null || true
  MARIADB_PID=
}
