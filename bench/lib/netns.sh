# Sourced by the load harnesses: a client namespace and a server namespace
# joined by a veth pair, each side named eth0, with conntrack switched on in
# the client (an nftables rule that matches on connection state, and
# accounting on so flows carry byte counts).
#   netns_pair A B VETH_A VETH_B A_ADDR B_ADDR
# The namespaces are appended to the caller's NSS array as they are made, so
# the caller's cleanup removes exactly what exists even when a step fails.
netns_pair() {
  local a=$1 b=$2 va=$3 vb=$4 a_addr=$5 b_addr=$6 peer
  ip netns add "$a"; NSS+=("$a")
  ip netns add "$b"; NSS+=("$b")
  ip link add "$va" type veth peer name "$vb"
  ip link set "$va" netns "$a"
  ip link set "$vb" netns "$b"
  for peer in "$a $va $a_addr" "$b $vb $b_addr"; do
    set -- $peer
    ip -n "$1" link set "$2" name eth0
    ip -n "$1" addr add "$3/24" dev eth0
    ip -n "$1" link set lo up
    ip -n "$1" link set eth0 up
  done
  printf 'table inet t {\n chain o { type filter hook output priority 0; ct state new counter; }\n chain i { type filter hook input priority 0; ct state new counter; }\n}\n' |
    ip netns exec "$a" nft -f -
  ip netns exec "$a" sysctl -qw net.netfilter.nf_conntrack_acct=1
}
