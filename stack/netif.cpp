// The interface record.
#include "stack/netif.h"

NetInterface net_interface;
void (*net_interface_load)(void);
