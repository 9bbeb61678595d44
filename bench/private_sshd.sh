# Sourced by the benchmarks that compare against OpenSSH: a private sshd on loopback with
# throwaway host and user keys, AES-128-GCM only, no system configuration read.
# start_private_sshd WORK PORT (not in a subshell): starts it, appends its pid to `pids` and sets
# `ssh_opts`, the client options that reach it; returns 1, the reason on stdout, when it cannot.

# Waits until something listens on the TCP port (state 0A in /proc/net/tcp).
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 100); do
    awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp &&
      return 0
    sleep 0.1
  done
  return 1
}

start_private_sshd() {
  local work="$1" port="$2" sshd
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  if ! command -v ssh >/dev/null || [ ! -x "$sshd" ] || ! command -v ssh-keygen >/dev/null; then
    echo "needs ssh and ssh-keygen (openssh-client) and sshd (openssh-server)"
    return 1
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
EOF
  # scp speaks SFTP unless told -O; without the SFTP server it takes the old protocol.
  if [ -x /usr/lib/openssh/sftp-server ]; then
    echo "Subsystem sftp /usr/lib/openssh/sftp-server" >>"$work/sshd_config"
  fi
  # sshd refuses to start without its privilege separation directory (volatile, under /run).
  [ -d /run/sshd ] || mkdir -p -m 755 /run/sshd
  "$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.err" &
  pids+=($!)
  listening "$port" || {
    echo "sshd did not start: $(cat "$work/sshd.err")"
    return 1
  }
  ssh_opts=(-F /dev/null -c aes128-gcm@openssh.com -i "$work/user_key" -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o Compression=no)
}
