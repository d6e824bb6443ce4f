// The web interface: the three callbacks that make the stored pages live.
// Form fields with one- or two-letter names change the working parameter
// set, save it and switch outputs; four-byte markers in the pages are
// replaced by conditions ("selected", "checked", "disabled") and by values.
#ifndef APP_WEB_H
#define APP_WEB_H

#include <stdint.h>

#include "services/http.h"

#define WEB_LOGIN_FIELD 8

uint8_t web_form_handler(uint8_t code, char *pointer, HttpConnection *c);
uint8_t web_condition(const char *text);
const char *web_insert(const char *letters, uint16_t remaining, uint16_t *length);

// Digit "0".."6": whether that part of the network settings changed.
uint8_t web_network_changed(char digit);
// URL-decodes the e-mail destination in place; true when the result holds
// no "@".
uint8_t email_address_decode(void);

uint8_t web_service_bit(char letter);
uint16_t web_lan_bits(char letter);
uint16_t web_serial_bits(char letter);

// The number of test e-mails asked for.
extern uint16_t web_email_count;

// What the last upload came to, for the result page's "L" markers: the
// server sends the page an upload names whether the file was stored or not.
enum { WEB_UPLOAD_NONE, WEB_UPLOAD_STORED, WEB_UPLOAD_NOT_STORED };
extern uint8_t web_upload_result;

#endif
