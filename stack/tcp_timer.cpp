// The time-driven half of TCP: the state changes with their retry budgets,
// and the once-a-second pass over the sockets.
#include "stack/tcp_private.h"

// Loads the timer and retry budget that go with a new connection state and, once a second, moves
// sockets 0 to 7 on by one step. tcp_set_state fills the counters; tcp_timer then chooses by state
// what a run-down counter leads to: a repeated SYN or FIN, a regeneration by the listener, a close
// or an abort. retransmit_timer is tested before it is decremented, so a value of 3 acts on the
// fourth pass. Listeners are called from inside the pass.
#define TCP_RETRIES 7
#define TCP_RETRANSMIT_SECONDS 3
#define TCP_TIME_WAIT_SECONDS 4
#define TCP_FIN_WAIT_2_SECONDS 60
#define TCP_SYN_RETRANSMIT_SECONDS 2
#define TCP_PROBE_COUNT_MAX 5

// Seconds between window probes, by the number of probes given so far.
static const uint8_t probe_intervals[TCP_PROBE_COUNT_MAX + 1] = {5, 6, 12, 24, 28, 60};

void tcp_set_state(TcpSocket *s, uint8_t state)
{
    s->state = state;
    s->retries = TCP_RETRIES;
    switch (state) {
    case TCP_STATE_CLOSED:
        if (s->send_buffer)
            tcp_buf_reset(s->send_buffer);
        break;
    case TCP_STATE_TIME_WAIT:
        s->retransmit_timer = TCP_TIME_WAIT_SECONDS;
        if (s->send_buffer)
            tcp_buf_reset(s->send_buffer);
        // The listener hears of the close on entry to TIME_WAIT, with the ring already emptied;
        // the later move to CLOSED in tcp_timer is silent.
        tcp_notify(s, TCP_EVENT_CLOSED, s->remote_ip, s->remote_port);
        break;
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_CLOSING:
    case TCP_STATE_CLOSE_WAIT:
    case TCP_STATE_LAST_ACK:
        s->retries = 1;
        s->retransmit_timer = TCP_RETRANSMIT_SECONDS;
        break;
    case TCP_STATE_FIN_WAIT_2:
        // With no retries tcp_retry_tick can only wait and then abort: 60 passes count down and
        // the 61st ends the connection.
        s->retries = 0;
        s->retransmit_timer = TCP_FIN_WAIT_2_SECONDS;
        break;
    case TCP_STATE_ESTABLISHED:
        s->retransmit_timer = TCP_RETRANSMIT_SECONDS;
        s->idle_count = s->idle_timeout;
        break;
    default:
        s->retransmit_timer = TCP_RETRANSMIT_SECONDS;
        break;
    }
}

void tcp_timers_restart(TcpSocket *s)
{
    // Entering the same state again reloads the counters; this case leaves the send ring alone.
    tcp_set_state(s, TCP_STATE_ESTABLISHED);
}

uint8_t tcp_retry_tick(TcpSocket *s)
{
    if (s->retransmit_timer) {
        s->retransmit_timer--;
        return 0;
    }
    if (s->retries) {
        s->retries--;
        s->retransmit_timer = TCP_RETRANSMIT_SECONDS;
        return 1;
    }
    tcp_abort(s->number);
    return 0;
}

static void timer_established(TcpSocket *s)
{
    uint8_t outstanding = s->send_base != s->send_next;
    if ((s->control & TCP_CONTROL_CLOSE_PENDING) && !outstanding) {
        s->control &= (uint8_t)~TCP_CONTROL_CLOSE_PENDING;
        tcp_send_fin(s);
        return;
    }
    if (s->probe_timer) {
        if (--s->probe_timer == 0) {
            s->probe_timer = probe_intervals[s->probe_count];
            if (s->probe_count < TCP_PROBE_COUNT_MAX)
                s->probe_count++;
            tcp_notify(s, TCP_EVENT_WINDOW_PROBE, s->remote_ip, s->remote_port);
        }
        return;
    }
    if (s->idle_count == 0) {
        tcp_send_fin(s);
        tcp_notify(s, TCP_EVENT_CLOSE, s->remote_ip, s->remote_port);
        return;
    }
    if (s->idle_count != TCP_IDLE_NEVER)
        s->idle_count--;

    // Chunk timers run down only while the retransmission timer has not.
    uint8_t due = (s->control & TCP_CONTROL_SMALL_WINDOW) ||
                  (outstanding && (s->retransmit_timer == 0 || tcp_buf_timeout(s)));
    if (!due) {
        if (s->retransmit_timer)
            s->retransmit_timer--;
        return;
    }
    if (s->retries == 0) {
        tcp_abort(s->number);
        return;
    }
    uint16_t bytes = (uint16_t)(s->send_next - s->send_base);
    s->send_next = s->send_base;
    if (tcp_notify(s, TCP_EVENT_REGENERATE, 0, bytes) == 0)
        tcp_abort(s->number);
    else
        s->retransmit_timer = TCP_RETRANSMIT_SECONDS;
}

void tcp_timer(void)
{
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; i++) {
        TcpSocket *s = tcp_socket_ref(i);
        // A null socket ends the whole pass, not just this turn of the loop.
        if (!s)
            return;
        switch (s->state) {
        case TCP_STATE_TIME_WAIT:
            if (s->retransmit_timer == 0)
                tcp_set_state(s, TCP_STATE_CLOSED);
            else
                s->retransmit_timer--;
            break;
        case TCP_STATE_SYN_SENT:
            if (tcp_retry_tick(s)) {
                s->retransmit_timer = TCP_SYN_RETRANSMIT_SECONDS;
                tcp_send_syn(s, TCP_SYN);
            }
            break;
        case TCP_STATE_SYN_RCVD:
            if (tcp_retry_tick(s))
                tcp_send_syn(s, TCP_SYN | TCP_ACK);
            break;
        case TCP_STATE_FIN_WAIT_1:
        case TCP_STATE_CLOSING:
        case TCP_STATE_LAST_ACK:
            if (tcp_retry_tick(s)) {
                s->pending_flags = TCP_FIN | TCP_ACK;
                tcp_send_empty(s);
            }
            break;
        case TCP_STATE_FIN_WAIT_2:
            tcp_retry_tick(s);
            break;
        case TCP_STATE_ESTABLISHED:
            timer_established(s);
            break;
        default:
            break;
        }
    }
}
