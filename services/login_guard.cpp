// Wrong-login waits and lock-outs per peer, and the answers held until their
// wait is over.
#include "services/login_guard.h"

#include "kernel/text.h"
#include "services/http.h"

typedef struct LoginPeer {
    uint8_t used;
    uint8_t serial;  // the serial line rather than an address
    uint8_t address[4];
    uint8_t failures;  // wrong tries in a row
    uint32_t until;    // tries are not checked before this tick
} LoginPeer;

typedef struct LoginHold {
    LoginAnswer answer;  // null: free
    uint8_t tag;
    uint32_t due;
} LoginHold;

static LoginPeer peers[LOGIN_GUARD_PEERS];
static LoginHold holds[LOGIN_GUARD_HOLDS];

// Ticks from now to the tick; negative once it has passed. The tick count
// wraps, so ticks are only ever compared by their difference.
static int32_t ticks_to(uint32_t tick)
{
    return (int32_t)(tick - tick_count);
}

static uint8_t peer_is(const LoginPeer *p, const uint8_t *peer)
{
    if (!p->used)
        return 0;
    if (!peer)
        return p->serial;
    return !p->serial && mem_compare(p->address, peer, 4) == 0;
}

// The peer's record, or null. A record whose last wait ended long ago is
// forgotten here.
static LoginPeer *peer_find(const uint8_t *peer)
{
    for (uint8_t i = 0; i < LOGIN_GUARD_PEERS; i++) {
        LoginPeer *p = &peers[i];
        if (!peer_is(p, peer))
            continue;
        if (ticks_to(p->until + LOGIN_FORGET_TICKS) < 0) {
            mem_set(p, 0, sizeof *p);
            return 0;
        }
        return p;
    }
    return 0;
}

// A new record for the peer: a free one, or the one whose wait ended first
// (a peer locked out right now is the last to give way).
static LoginPeer *peer_add(const uint8_t *peer)
{
    LoginPeer *chosen = &peers[0];
    for (uint8_t i = 0; i < LOGIN_GUARD_PEERS; i++) {
        LoginPeer *p = &peers[i];
        if (!p->used) {
            chosen = p;
            break;
        }
        if ((int32_t)(p->until - chosen->until) < 0)
            chosen = p;
    }
    mem_set(chosen, 0, sizeof *chosen);
    chosen->used = 1;
    chosen->serial = peer == 0;
    if (peer)
        mem_copy(chosen->address, peer, 4);
    return chosen;
}

static uint8_t may_check(const uint8_t *peer)
{
    LoginPeer *p = peer_find(peer);
    return !p || ticks_to(p->until) <= 0;
}

uint16_t login_guard_failed(const uint8_t *peer)
{
    LoginPeer *p = peer_find(peer);
    if (!p)
        p = peer_add(peer);
    if (p->failures < 0xFF)
        p->failures++;
    uint16_t delay = LOGIN_DELAY_TICKS;
    for (uint8_t n = 1; n < p->failures && delay < LOGIN_DELAY_MAX_TICKS; n++)
        delay = (uint16_t)(delay * 2);
    if (delay > LOGIN_DELAY_MAX_TICKS)
        delay = LOGIN_DELAY_MAX_TICKS;
    p->until = tick_count + (p->failures >= LOGIN_LOCK_FAILURES ? LOGIN_LOCK_TICKS : delay);
    return delay;
}

uint16_t login_guard_check(const uint8_t *peer, char *text, uint8_t mode)
{
    if (!may_check(peer))
        return LOGIN_DELAY_TICKS;  // not counted: nothing was learnt
    if (check_credentials(text, mode) != 0)
        return login_guard_failed(peer);
    LoginPeer *p = peer_find(peer);
    if (p)
        mem_set(p, 0, sizeof *p);
    return 0;
}

void login_guard_forget(void)
{
    mem_set(peers, 0, sizeof peers);
}

// --- held answers -------------------------------------------------------------

// The task wakes at the earliest held answer, or stops while none is held.
static void holds_arm(void)
{
    LoginHold *next = 0;
    for (uint8_t i = 0; i < LOGIN_GUARD_HOLDS; i++)
        if (holds[i].answer && (!next || (int32_t)(holds[i].due - next->due) < 0))
            next = &holds[i];
    if (!next) {
        task_timer_stop(LOGIN_GUARD_TASK);
        return;
    }
    int32_t delay = ticks_to(next->due);
    task_timer_start(LOGIN_GUARD_TASK, (uint16_t)(delay > 0 ? delay : 1), 0);
}

uint8_t login_guard_hold(uint16_t ticks, LoginAnswer answer, uint8_t tag)
{
    for (uint8_t i = 0; i < LOGIN_GUARD_HOLDS; i++) {
        LoginHold *h = &holds[i];
        if (h->answer)
            continue;
        h->answer = answer;
        h->tag = tag;
        h->due = tick_count + ticks;
        holds_arm();
        return 1;
    }
    return 0;
}

void login_guard_release(LoginAnswer answer, uint8_t tag)
{
    for (uint8_t i = 0; i < LOGIN_GUARD_HOLDS; i++)
        if (holds[i].answer == answer && holds[i].tag == tag)
            holds[i].answer = 0;
    holds_arm();
}

void task_login_guard(TaskControl *task)
{
    (void)task;
    for (uint8_t i = 0; i < LOGIN_GUARD_HOLDS; i++) {
        LoginHold *h = &holds[i];
        if (!h->answer || ticks_to(h->due) > 0)
            continue;
        // Freed before the call, so that the answer may hold anew.
        LoginAnswer answer = h->answer;
        h->answer = 0;
        answer(h->tag);
    }
    holds_arm();
}
