// The configuration records: the network record the TCP/IP stack reads, the
// application record the services, the serial line and the user ports read,
// the working set that the command line and the web pages edit, and their
// loading from and storing to the parameter blocks.
#ifndef APP_PARAMS_H
#define APP_PARAMS_H

#include <stddef.h>
#include <stdint.h>

// Multi-byte numbers of the stored records are little-endian, which is this
// host's own order: the structures below are the stored byte layout.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are stored little-endian");

// Offsets of the records in a parameter set.
#define PARAM_OFFSET_NET 4
#define PARAM_OFFSET_APP 28

#define APP_PARAMS_VERSION 7

// Service flags of the application record.
#define APP_SERVICE_SMTP_LOGIN 0x01
#define APP_SERVICE_DHCP 0x02
#define APP_SERVICE_FTP 0x04
#define APP_SERVICE_WEB 0x08
#define APP_SERVICE_TELNET 0x10
#define APP_SERVICE_WEB_AUTH 0x20
#define APP_SERVICE_MENU_LOGIN 0x40  // the command line asks for the login first

typedef struct NetParameters {
    uint16_t lan_settings;  // bits of the Ethernet driver's settings word
    uint8_t mac[6];
    uint8_t ip[4];          // addresses in network byte order
    uint8_t mask[4];
    uint8_t gateway[4];
    uint8_t dns_server[4];
} NetParameters;

// Text fields end at "&" or at a zero byte when shorter than their field.
typedef struct AppParameters {
    uint8_t version;
    uint8_t reserved1;
    uint16_t reserved2;
    uint16_t serial_settings;  // the serial driver's settings word
    uint16_t telnet_port;
    uint8_t services;          // APP_SERVICE_ flags
    uint8_t serial_speed;      // index into the command line's speed table
    uint8_t trusted_peer[4];   // 0.0.0.0: any peer
    char user[8];              // web authentication
    char password[8];
    char device_name[21];      // zero-terminated; also the NetBIOS name
    uint8_t serial_high_water; // percent
    uint8_t serial_low_water;
    uint8_t port_directions;
    uint8_t port_outputs;
    uint8_t reserved55;
    uint16_t user_outputs;
    char smtp_user[23];
    char smtp_password[11];
    char mail_sender[31];
    char smtp_server[35];
} AppParameters;

typedef struct WorkingParameters {
    NetParameters net;
    AppParameters app;
} WorkingParameters;

static_assert(sizeof(NetParameters) == 24, "network record layout");
static_assert(offsetof(NetParameters, mac) == 2 && offsetof(NetParameters, ip) == 8 &&
                  offsetof(NetParameters, mask) == 12 && offsetof(NetParameters, gateway) == 16 &&
                  offsetof(NetParameters, dns_server) == 20,
              "network record layout");
static_assert(sizeof(AppParameters) == 158, "application record layout");
static_assert(offsetof(AppParameters, serial_settings) == 4 &&
                  offsetof(AppParameters, telnet_port) == 6 &&
                  offsetof(AppParameters, services) == 8 &&
                  offsetof(AppParameters, trusted_peer) == 10 &&
                  offsetof(AppParameters, user) == 14 && offsetof(AppParameters, password) == 22 &&
                  offsetof(AppParameters, device_name) == 30 &&
                  offsetof(AppParameters, serial_high_water) == 51 &&
                  offsetof(AppParameters, user_outputs) == 56 &&
                  offsetof(AppParameters, smtp_user) == 58 &&
                  offsetof(AppParameters, smtp_password) == 81 &&
                  offsetof(AppParameters, mail_sender) == 92 &&
                  offsetof(AppParameters, smtp_server) == 123,
              "application record layout");
static_assert(sizeof(WorkingParameters) == 182 && offsetof(WorkingParameters, app) == 24,
              "working set layout");

extern const NetParameters factory_net_params;
extern const AppParameters factory_app_params;

// The active network record, with the addresses DHCP obtained. The loaders
// below copy it into the stack's interface record (stack/netif.h).
extern NetParameters net_params;
// The active application record: the one last loaded or saved.
extern AppParameters *app_params;
extern WorkingParameters *working_params;
// The working set's network image as it was loaded: tells whether a network
// setting changed since.
extern NetParameters net_params_startup;

// Takes the active application record and the working set from the heap
// (the application task, once at its start).
void app_params_allocate(void);
// The network record for the Ethernet task, before it opens the driver
// (installed as net_interface_load).
void app_net_params_load(void);
// Loads both records and the working set; 0x8000 when the temporary set was used.
uint16_t app_params_load(uint8_t refresh);
// Stores the working set: mode 0 validates at once, mode 1 leaves it
// temporary, mode 2 is mode 0 but answers 1 and stores nothing when a
// network setting or the DHCP flag changed.
uint8_t app_params_store(uint8_t mode);
// Working set := the factory records, with the active MAC address kept.
void app_params_factory(void);
// The records of one stored parameter set (0 or PARAM_TEMPORARY), read
// without loading them: 1 when the set holds a network record (the
// application record is then read too), else 0 with nothing read.
uint8_t app_params_read_set(uint16_t set, NetParameters *net, AppParameters *app);

#endif
