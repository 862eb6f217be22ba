# Hosts of their own for the test scripts: a network namespace each, held open by a sleeping
# process (so no name is taken on the machine and parallel runs never clash), joined to ours by a
# veth pair. Source this file, then:
#   netns_hold; pid=$NETNS_PID                  # a new namespace, held by the process $pid
#   netns_link rota-o1 "$pid" 10.77.1.2/24 [10.77.1.1]
#                     # veth rota-o1 here, its peer inside with that address and a default route via
#                     # the gateway, if given; the outer end is left down, for the caller to address or
#                     # bridge
# End the holder (kill "$pid") and delete the outer end (ip link del rota-o1) when done.

netns_hold() {
  unshare -n sleep 3600 </dev/null >/dev/null 2>&1 &
  NETNS_PID=$!
  local i
  for i in $(seq 1 100); do
    [ "$(readlink "/proc/$NETNS_PID/ns/net")" != "$(readlink /proc/self/ns/net)" ] && return 0
    sleep 0.01
  done
  echo "netns: the namespace of $NETNS_PID did not appear" >&2
  return 1
}

netns_link() {
  local outer=$1 pid=$2 address=$3 gateway=${4:-}
  local inner=${outer}i
  ip link add "$outer" type veth peer name "$inner"
  ip link set "$inner" netns "$pid"
  nsenter -t "$pid" -n sh -c "ip link set lo up && ip addr add $address dev $inner && ip link set $inner up"
  [ -z "$gateway" ] || nsenter -t "$pid" -n ip route add default via "$gateway"
}
