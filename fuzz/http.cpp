// Requests to the web server as a browser sends them: GETs with form
// parameters and credentials, multipart POSTs that store a file, each cut
// into segments where the input says, on as many connections as the input
// opens, with a second browser at the same time, cut by resets and FINs.
// The device's flash holds the default site, so pages are served with their
// markers replaced; no upload may change a file but its target.
#include "fuzz/fuzz_targets.h"
#include "fuzz/service_peer.h"
#include "fuzz/upload_invariant.h"
#include "services/http.h"

int fuzz_http(const uint8_t *data, size_t size)
{
    service_boot();
    FuzzInput in(data, size);
    FlashFiles before = flash_files();
    PeerConnection browser = {}, other = {};  // "other" may never be opened
    if (!peer_connect_waiting(browser, HTTP_PORT))
        fuzz_fault("the web server takes no connection");
    service_records(in, {&browser, HTTP_PORT, &other,
                         [](const PeerConnection &) { return (uint16_t)HTTP_PORT; }});
    peer_reset(browser);
    peer_reset(other);
    peer_pump();
    check_uploads(before, data, size);
    service_end();
    return 0;
}
