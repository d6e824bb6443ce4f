// The FTP server: one client at a time gets the flash file system - listing,
// upload, download, delete and size - over a control connection on port 21
// and one data socket in active (PORT) or passive (PASV) mode. It runs
// entirely inside the listeners of its two sockets.
#ifndef SERVICES_FTP_H
#define SERVICES_FTP_H

#include <stdint.h>

#define FTP_CONTROL_PORT 21
#define FTP_ACTIVE_DATA_PORT 20
#define FTP_CONTROL_TOS 0x10
#define FTP_DATA_TOS 0x08
#define FTP_DATA_IDLE_SECONDS 120
#define FTP_NO_SOCKET 0xFF
// A login must be complete this long after the control connection opened;
// then the connection is closed, so that a client that never logs in cannot
// hold the server's one session.
#define FTP_LOGIN_GRACE_SECONDS 60
// A listing block: 20 lines of at most 46 bytes; a file data block.
#define FTP_LIST_LINES 20
#define FTP_BLOCK_SIZE 940
// The user name kept from USER: 8 characters, and one more so that a longer
// name never matches.
#define FTP_USER_SIZE 10

// Reply codes; 40 and 41 go to the data connection.
enum {
    FTP_RESEND_DATA = 1,
    FTP_RESEND_CONTROL = 2,
    FTP_REPLY_WELCOME = 10,
    FTP_REPLY_OK = 11,
    FTP_REPLY_ENTER_PASS = 12,
    FTP_REPLY_LOGGED_IN = 13,
    FTP_REPLY_LOGIN_BAD = 14,
    FTP_REPLY_DATA = 15,
    FTP_REPLY_SYSTEM = 16,
    FTP_REPLY_DENIED = 17,
    FTP_REPLY_DIRECTORY = 18,
    FTP_REPLY_COMMAND_OK = 19,
    FTP_REPLY_DIR_CHANGED = 20,
    FTP_REPLY_WHAT = 21,
    FTP_REPLY_DELETED = 22,
    FTP_REPLY_SIZE = 23,
    FTP_REPLY_PASSIVE = 24,
    FTP_REPLY_BAD_PORT = 25,
    FTP_REPLY_BYE = 27,
    FTP_SEND_LIST = 40,
    FTP_SEND_FILE = 41,
};

// Login states.
enum {
    FTP_LOGIN_NONE = 0,
    FTP_LOGIN_CONNECTED = 1,
    FTP_LOGIN_USER = 2,
    FTP_LOGIN_DONE = 3,
    FTP_LOGIN_WAIT = 4,  // a wrong password: its refusal waits for its time
};

// Transfer states.
enum {
    FTP_IDLE = 0,
    FTP_LISTING = 1,
    FTP_UPLOAD_CONNECTING = 2,
    FTP_UPLOAD = 3,
    FTP_DOWNLOAD_CONNECTING = 6,
    FTP_DOWNLOAD = 7,
};

// Passive flags.
enum {
    FTP_PASSIVE = 0x01,
    FTP_PASSIVE_CONNECTED = 0x02,
};

typedef struct FtpServer {
    uint8_t control;      // FTP_NO_SOCKET while stopped
    uint8_t data;
    uint8_t login;
    uint8_t transfer;
    uint8_t passive;
    uint8_t client_ip[4];  // the peer of the control connection
    uint8_t data_ip[4];    // from PORT
    uint16_t data_port;    // from PORT, or the local passive port
    uint16_t file;         // the file of STOR, RETR, DELE or SIZE
    uint8_t file_type;
    uint16_t offset;       // download position
    uint16_t last_chunk;   // bytes in the last data segment (listing or file)
    uint16_t list_position;
    uint8_t last_reply;    // unacknowledged control reply; 0 once acknowledged
    uint8_t second_reply;  // a reply sent behind last_reply, unacknowledged too
    uint8_t deferred;      // reply held back behind those two
    uint16_t reply_length; // bytes of last_reply
    uint16_t second_length;
    uint8_t last_data;     // FTP_SEND_LIST or FTP_SEND_FILE
    uint32_t connected_at;  // tick of the control connection's start
    char user[FTP_USER_SIZE];
} FtpServer;

// Starts the server with the control connection's idle time-out (seconds).
void ftp_start(uint16_t idle_seconds);
void ftp_stop(void);
uint16_t ftp_control_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);
uint16_t ftp_data_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);
// Sends the text of the code on its socket; answers tcp_send's result.
uint16_t ftp_reply(uint8_t code);
// Sends the reply now, or after the last control reply is acknowledged.
void ftp_reply_when_free(uint8_t code);
// The only peer admitted, 4 bytes that stay valid (the application's
// active record); 0.0.0.0 or none admits any peer.
void ftp_set_trusted_peer(const uint8_t *address);

#endif
