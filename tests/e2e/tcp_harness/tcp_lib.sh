# Shared set-up of the TCP end-to-end tests and the TCP bench, sourced after
# tests/e2e/lib/netns.sh and e2e_init (the program there is devsim-tcptest).
#
#   tcp_device_up          network, flash image, device with its test services
#   tcp_client ARGS...     tcp_client.py in the client namespace
#   tcp_loss_on            drop one in ten TCP segments each way (nftables);
#                          from then on a reset at the end of a complete
#                          transfer counts as its close

command -v python3 >/dev/null || e2e_skip "python3 is not installed (scripts/setup installs it)"
tcp_client_script=$(dirname "${BASH_SOURCE[0]}")/tcp_client.py

# The harness's services take every socket, so its echo shows the device
# ready; devsim itself (the FTP tests use this set-up too) its home page.
tcp_device_up() {
    e2e_network_up
    e2e_flash_image
    case $(basename "$E2E_DEVSIM") in
    devsim-tcptest*) E2E_READY=tcp_echo_answers ;;
    esac
    e2e_device_start
}

tcp_echo_answers() {  # ADDRESS
    e2e_client python3 "$e2e_lib/ready.py" echo "$1" 7
}

tcp_client() {
    e2e_client python3 "$tcp_client_script" "$@"
}

tcp_loss_on() {
    export TCP_CLIENT_LOSSY=1
    command -v nft >/dev/null || e2e_skip "nft is not installed (scripts/setup installs it)"
    e2e_client nft -f - <<NFT || e2e_skip "nftables rules cannot be loaded here"
table inet loss {
    chain out {
        type filter hook output priority 0;
        ip daddr $E2E_DEVICE_IP meta l4proto tcp numgen random mod 10 0 drop
    }
    chain in {
        type filter hook input priority 0;
        ip saddr $E2E_DEVICE_IP meta l4proto tcp numgen random mod 10 0 drop
    }
}
NFT
}
