# Shared by the bench scripts (sourced, not run): free ports from the
# kernel's table, waiting for a port to listen, and stopping what a script
# started.

# Listening TCP ports of this machine, from the kernel's table.
listening_ports() {
    local sl local_addr rem st rest
    while read -r sl local_addr rem st rest; do
        [ "$st" = 0A ] && echo $((16#${local_addr##*:}))
    done < <(tail -n +2 /proc/net/tcp)
}

# A port P such that P and P+1 are free; below the ephemeral range so that
# the load tools' own connections cannot be holding it.
free_port_pair() {
    local used p i
    used=" $(listening_ports | tr '\n' ' ') "
    for i in $(seq 1 100); do
        p=$((20000 + RANDOM % 12000))
        case "$used" in *" $p "*|*" $((p + 1)) "*) continue ;; esac
        echo "$p"
        return 0
    done
    return 1
}

wait_listening() {
    local port=$1 i ports
    for i in $(seq 1 100); do
        ports=$(listening_ports)
        grep -qx "$port" <<<"$ports" && return 0
        sleep 0.1
    done
    return 1
}

# Stops one process this script started: TERM, then KILL after 15 s.
stop_pid() {
    local p=$1 i
    kill -0 "$p" 2>/dev/null || return 0
    kill -TERM "$p" 2>/dev/null || true
    # vn_dore2 may take up to 10 s to let its sources go.
    for i in $(seq 1 150); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
}
