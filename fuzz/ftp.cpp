// An FTP client: commands on the control connection, and a data connection
// to the passive port the device announced last (or, without one, taken
// when the device connects back after PORT) carrying listings, downloads and
// the data of STOR, cut by resets and FINs where the input says. No upload
// may change a file but its target.
#include <cctype>
#include <cstdio>

#include "fuzz/fuzz_targets.h"
#include "fuzz/service_peer.h"
#include "fuzz/upload_invariant.h"
#include "services/ftp.h"

namespace {

// The port of the last "227 ... (h1,h2,h3,h4,p1,p2)" reply.
uint16_t passive_port(const PeerConnection &control)
{
    size_t at = control.received.rfind("227 ");
    if (at == std::string::npos)
        return 0;
    at = control.received.find('(', at);
    unsigned address[4], high, low;
    if (at == std::string::npos ||
        sscanf(control.received.c_str() + at, "(%u,%u,%u,%u,%u,%u)", &address[0], &address[1],
               &address[2], &address[3], &high, &low) != 6 ||
        high > 255 || low > 255)
        return 0;
    return (uint16_t)(high << 8 | low);
}

// Every complete line of the control connection is a reply: three digits
// and a space (the device sends no continuation lines).
void check_replies(const PeerConnection &control)
{
    const std::string &text = control.received;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        if (end - at < 4 || !isdigit((unsigned char)text[at]) ||
            !isdigit((unsigned char)text[at + 1]) || !isdigit((unsigned char)text[at + 2]) ||
            text[at + 3] != ' ')
            fuzz_fault("the FTP server sent a control line that is no reply");
    }
}

}  // namespace

int fuzz_ftp(const uint8_t *data, size_t size)
{
    service_boot();
    FuzzInput in(data, size);
    FlashFiles before = flash_files();
    PeerConnection control, transfer;
    peer_accept(transfer);  // an active-mode data connection
    if (!peer_connect_waiting(control, FTP_CONTROL_PORT))
        fuzz_fault("the FTP server takes no connection");
    service_records(in, {&control, FTP_CONTROL_PORT, &transfer, passive_port});
    check_replies(control);
    peer_reset(transfer);
    peer_reset(control);
    peer_pump();
    check_uploads(before, data, size);
    service_end();
    return 0;
}
