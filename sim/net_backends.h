// What the bridge core needs of its backends beyond their routine tables.
#ifndef SIM_NET_BACKENDS_H
#define SIM_NET_BACKENDS_H

#include <vector>

#include "sim/net_bridge.h"

// The user-mode network's host forwards, whether the device may reach
// beyond them and whether they listen on every address of the host; taken
// when it opens next.
void net_user_configure(const std::vector<NetForward> &forwards, bool restricted,
                        bool listen_any = false);

// After playback: the interface is chosen again as at start (the saved index
// of NIC.ini, or the name from the command line).
void pcap_bridge_reselect();

#endif
