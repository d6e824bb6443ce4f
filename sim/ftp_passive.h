// What the user-mode network needs to know of the device's FTP server: the
// data port it announces for passive mode, and the end of the control
// connection. The backend forwards 127.0.0.1:PORT to the device's PORT for
// the announced port, so that a host client can open the data connection.
#ifndef SIM_FTP_PASSIVE_H
#define SIM_FTP_PASSIVE_H

#include <cstddef>
#include <cstdint>

#define FTP_PASSIVE_CONTROL_PORT 21

// The data port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply that the device
// sends from its FTP control port in this Ethernet frame; 0 when the frame
// is no such reply.
uint16_t ftp_passive_announced(const uint8_t *frame, size_t length);
// True when the frame is a FIN or RST the device sends from its FTP control
// port: the session is over.
bool ftp_passive_session_ended(const uint8_t *frame, size_t length);

#endif
