// Serial lines over sockets: a COM port offered on a TCP port of the
// loopback address or as a unix socket file. One client at a time holds the
// line; while none does, what the device sends is lost, as on a line with
// nothing plugged in.
#ifndef SIM_COM_SOCKET_H
#define SIM_COM_SOCKET_H

#include <sys/types.h>

#include <cstdint>
#include <string>

struct ComSocket {
    int listener = -1;
    int client = -1;
    std::string file;  // the unix socket file we made (removed at the end)
    dev_t file_device = 0;
    ino_t file_inode = 0;
};

// "tcp:127.0.0.1:PORT" (any 127.x.y.z, port 0 lets the kernel choose) or
// "unix:PATH"; false with the reason in why for a text of that form that
// is wrong.
bool com_socket_parse_tcp(const std::string &text, std::string &host, uint16_t &port,
                          std::string &why);
bool com_socket_parse_unix(const std::string &text, std::string &path, std::string &why);

// Whether a listener can be made: the TCP port free, the socket file's
// directory writable and the path either free, a stale socket (taken over)
// or nothing another program listens on.
bool com_socket_check_tcp(const std::string &host, uint16_t port, std::string &why);
bool com_socket_check_unix(const std::string &path, std::string &why);

// Makes the listener; false with one line on stderr naming COM<name>.
bool com_socket_listen_tcp(char name, const std::string &host, uint16_t port, ComSocket &s);
bool com_socket_listen_unix(char name, const std::string &path, ComSocket &s);

// Takes descriptors of an earlier start (--reboot) when they are what the
// command line asks for: a listener on that port or path, and its client
// if one was connected (-1 otherwise).
bool com_socket_adopt_tcp(uint16_t port, int listener, int client, ComSocket &s);
bool com_socket_adopt_unix(const std::string &path, int listener, int client, ComSocket &s);

// "tcp:127.0.0.1:4001" or "unix:PATH" of a listener.
std::string com_socket_address(const ComSocket &s);

// Takes a waiting client if none holds the line; any other is told so in
// one line and closed.
void com_socket_accept(char name, ComSocket &s);
// The client went away or failed: the line is free again.
void com_socket_drop_client(ComSocket &s);
// Closes the listener and the client; the socket file is removed while it
// is still ours.
void com_socket_close(ComSocket &s);

#endif
