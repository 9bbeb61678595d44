# Sourced by the benchmarks that compare against OpenSSH: a private sshd on loopback with
# throwaway host and user keys, AES-128-GCM only, no system configuration read.
# start_private_sshd WORK PORT [ADDRESS [NETNS]] (not in a subshell): starts it on ADDRESS
# (127.0.0.1 unless given), inside the network namespace NETNS when given, appends its pid to
# `pids` and sets `ssh_opts`, the client options that reach it; returns 1, the reason on stdout,
# when it cannot.

# Waits until something listens on the TCP port (state 0A in /proc/net/tcp) of the namespace.
listening() {  # port [netns]
  local hex in_ns=()
  hex=$(printf '%04X' "$1")
  [ -z "${2:-}" ] || in_ns=(ip netns exec "$2")
  for _ in $(seq 100); do
    "${in_ns[@]}" cat /proc/net/tcp |
      awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' && return 0
    sleep 0.1
  done
  return 1
}

start_private_sshd() {
  local work="$1" port="$2" address="${3:-127.0.0.1}" netns="${4:-}" sshd in_ns=()
  [ -z "$netns" ] || in_ns=(ip netns exec "$netns")
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  if ! command -v ssh >/dev/null || [ ! -x "$sshd" ] || ! command -v ssh-keygen >/dev/null; then
    echo "needs ssh and ssh-keygen (openssh-client) and sshd (openssh-server)"
    return 1
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<EOF
ListenAddress $address:$port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
PermitTunnel point-to-point
Ciphers aes128-gcm@openssh.com
EOF
  # scp speaks SFTP unless told -O; without the SFTP server it takes the old protocol.
  if [ -x /usr/lib/openssh/sftp-server ]; then
    echo "Subsystem sftp /usr/lib/openssh/sftp-server" >>"$work/sshd_config"
  fi
  # sshd refuses to start without its privilege separation directory (volatile, under /run).
  [ -d /run/sshd ] || mkdir -p -m 755 /run/sshd
  "${in_ns[@]}" "$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.err" &
  pids+=($!)
  listening "$port" "$netns" || {
    echo "sshd did not start: $(cat "$work/sshd.err")"
    return 1
  }
  ssh_opts=(-F /dev/null -c aes128-gcm@openssh.com -i "$work/user_key" -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o Compression=no)
}
