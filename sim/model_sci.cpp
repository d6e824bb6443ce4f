// The serial communication interfaces: received bytes, transmit pacing at
// each channel's line rate, the settings and line requests for the host.
#include <string.h>

#include "sim/model.h"

// Carries bytes between the SCI registers and the host. Received bytes go into a channel's status
// and data registers, with an interrupt for each; a byte to send waits under its pending flag
// until the pacing pass outputs it within the channel's budget. The settings call sets that
// budget, and reset clears the state these routines share.
uint8_t sim_uart_tx_pending[SIM_UART_COUNT];

struct SciModel {
    UartModel uart[SIM_UART_COUNT];
};

static SciModel sci;

void sci_model_reset(void)
{
    sci = SciModel{};
    memset(sim_uart_tx_pending, 0, sizeof sim_uart_tx_pending);
    // The transmitters start out empty, so code that waits for TDRE before writing can go ahead.
    SCI0SR1 = SCISR1_TDRE | SCISR1_TC;
    SCI1SR1 = SCISR1_TDRE | SCISR1_TC;
}

UartModel &sci_model_uart(uint8_t channel)
{
    return sci.uart[channel];
}

static SciRegisters *sci_of(uint8_t channel)
{
    // Null for channels other than 0 and 1; the receive path turns away a bad channel by it.
    return channel == 0 ? &sim_regs.sci0 : channel == 1 ? &sim_regs.sci1 : 0;
}

static int sci_vector(uint8_t channel)
{
    return channel == 0 ? VECTOR_SCI0 : VECTOR_SCI1;
}

bool sim_uart_receiver_on(uint8_t channel)
{
    const SciRegisters *regs = sci_of(channel);
    return regs && (regs->cr2 & SCICR2_RE);
}

void sim_uart_receive(uint8_t channel, const uint8_t *bytes, uint16_t count)
{
    SciRegisters *regs = sci_of(channel);
    // With the receiver off the chip drops what arrives: the data register
    // keeps what the device last wrote to it.
    if (!sim_uart_receiver_on(channel))
        return;
    for (uint16_t i = 0; i < count; i++) {
        // Flag and data are in place before the interrupt, so its handler finds both.
        regs->sr1 |= SCISR1_RDRF;
        regs->drl = bytes[i];
        model_raise_interrupt(sci_vector(channel));
    }
}

const uint8_t *sim_uart_collected(uint8_t channel)
{
    return channel < SIM_UART_COUNT ? sci.uart[channel].collected : 0;
}

void sim_uart_settings(uint8_t channel, uint32_t baud, const void *settings_record)
{
    if (channel >= SIM_UART_COUNT)
        return;
    UartModel &u = sci.uart[channel];
    u.baud = baud;
    memcpy(&u.settings_word, settings_record, sizeof u.settings_word);
    // 9600 baud gives 9600 / 10 / 29 = 33 characters a tick; 110 baud gives 0, raised to 1 so that
    // a slow line still sends.
    u.budget = baud / 10 / 29;
    if (u.budget < 1)
        u.budget = 1;
    report_model_flag(report_settings_flag[channel]);
}

void sim_uart_line_request(uint8_t channel, uint8_t request)
{
    if (channel >= SIM_UART_COUNT)
        return;
    switch (request) {
    case SIM_LINE_BREAK_ON:
        report_model_flag(report_break_on_flag[channel]);
        break;
    case SIM_LINE_BREAK_OFF:
        report_model_flag(report_break_off_flag[channel]);
        break;
    case SIM_LINE_RTS_ASSERT:
        if (channel == 0)
            report_model_flag(FLAG_RTS_ASSERT);
        break;
    case SIM_LINE_RTS_NEGATE:
        if (channel == 0)
            report_model_flag(FLAG_RTS_NEGATE);
        break;
    }
}

// Sends at most each channel's budget of characters in this tick; the SCI
// interrupt routine loads the next byte after each one.
void sci_model_pacing(void)
{
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++)
        sci.uart[c].remaining = sci.uart[c].budget;
    // Each round sends at most one byte per channel, so the two take turns until neither has a
    // pending byte it may send.
    for (;;) {
        bool more = false;
        for (uint8_t c = 0; c < 2; c++)
            if (sim_uart_tx_pending[c] && !sci.uart[c].budget_exhausted)
                more = true;
        if (!more)
            break;
        for (uint8_t c = 0; c < 2; c++) {
            if (!sim_uart_tx_pending[c] || sci.uart[c].budget_exhausted)
                continue;
            UartModel &u = sci.uart[c];
            if (u.remaining == 0) {
                // The byte stays pending for the next tick; without this mark the loop would never
                // end.
                u.budget_exhausted = 1;
                continue;
            }
            SciRegisters *regs = sci_of(c);
            u.remaining--;
            // Cleared before the interrupt, whose handler may load the next byte.
            sim_uart_tx_pending[c] = 0;
            // A full buffer ends only the collecting; the byte still goes out.
            if (u.collected_count < SIM_UART_COLLECT_SIZE)
                u.collected[u.collected_count++] = regs->drl;
            const uint8_t sent[2] = {c, regs->drl};
            recording_output(OUTPUT_UART, sent, sizeof sent);
            report_model_flag(report_data_flag[c]);
            regs->sr1 |= SCISR1_TDRE;
            // In loop mode the sent byte is already in drl, so RDRF alone makes it the received
            // one.
            if (regs->cr1 & SCICR1_LOOPS)
                regs->sr1 |= SCISR1_RDRF;
            model_raise_interrupt(sci_vector(c));
        }
    }
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++)
        sci.uart[c].budget_exhausted = 0;
}
