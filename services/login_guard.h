// The one rule for wrong passwords, shared by every service that takes a
// login (the serial command line, Telnet, FTP, the web server's Basic
// authentication): a wrong try is answered only after a wait, which doubles
// with each further failure of its peer in a row up to a cap; after
// LOGIN_LOCK_FAILURES failures in a row the peer is locked out for a while.
// While a peer's wait or lock-out runs its tries are not even checked: they
// are refused, each after the first wait. A right login clears the peer's
// record.
//
// A peer is a 4-byte IPv4 address, or null for the serial line. A small
// fixed table keeps the peers that failed last; a new peer takes the record
// whose wait ended first.
//
// Services that run inside TCP listeners cannot wait themselves: they hold
// their answer here, and the task "Guard" calls them back when it is due.
#ifndef SERVICES_LOGIN_GUARD_H
#define SERVICES_LOGIN_GUARD_H

#include <stdint.h>

#include "kernel/kernel.h"

#define LOGIN_GUARD_TASK 'G'
// The first wrong try of a peer waits this long; each further one in a row
// twice as long as the one before, up to the cap.
#define LOGIN_DELAY_TICKS (2 * TICKS_PER_SECOND)
#define LOGIN_DELAY_MAX_TICKS (16 * TICKS_PER_SECOND)
// This many wrong tries in a row lock the peer out for LOGIN_LOCK_TICKS,
// and so does every further wrong try after it.
#define LOGIN_LOCK_FAILURES 5
#define LOGIN_LOCK_TICKS (5 * 60 * TICKS_PER_SECOND)
// A peer that has tried nothing for this long after its last wait or
// lock-out ended starts afresh.
#define LOGIN_FORGET_TICKS (15 * 60 * TICKS_PER_SECOND)
// Peers remembered at a time.
#define LOGIN_GUARD_PEERS 8
// Answers held at a time: one for each of the web server's four connections
// and FTP's one session, and one to spare.
#define LOGIN_GUARD_HOLDS 6

// Checks the login text as check_credentials does (the text and the mode of
// that routine) for the peer. Answers 0 for a right login (the peer's
// record is cleared), otherwise the ticks the refusal waits: the text was
// wrong, or it was not checked because the peer's wait or lock-out runs.
uint16_t login_guard_check(const uint8_t *peer, char *text, uint8_t mode);
// A try the service found wrong before any check (credentials too long to
// be right): counted like a wrong login. Answers the ticks its refusal
// waits.
uint16_t login_guard_failed(const uint8_t *peer);

// Every peer's record is dropped, as at the device's start (for a harness
// that runs input after input on one device, so that each starts alike).
void login_guard_forget(void);

// A held answer: called from the task with the tag it was held with.
typedef void (*LoginAnswer)(uint8_t tag);
// Calls answer(tag) once the ticks have passed. Answers 0 when no room is
// left; the service then must not answer at once (it closes instead).
uint8_t login_guard_hold(uint16_t ticks, LoginAnswer answer, uint8_t tag);
// Drops the held answer of this routine and tag, if any (its client left).
void login_guard_release(LoginAnswer answer, uint8_t tag);

void task_login_guard(TaskControl *task);

#endif
