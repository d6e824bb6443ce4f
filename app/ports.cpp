// The user port pins and outputs.
#include "app/ports.h"

#include "app/params.h"
#include "app/settings.h"
#include "sim/registers.h"

// The first pins whose direction can change.
#define PORT_SWITCHABLE_PINS 4

// The port register and bit of a user output; null for another letter.
static uint8_t *user_output_port(char letter, uint8_t *bit)
{
    switch (letter) {
    case 'a':
        *bit = 0x40;
        return &PTG;
    case 'b':
        *bit = 0x80;
        return &PTG;
    case 'c':
        *bit = 0x20;
        return &PTL;
    case 'd':
        *bit = 0x40;
        return &PTL;
    default:
        // Other letters leave *bit unset, so the bit may be used only once the pointer is known
        // not to be null.
        return 0;
    }
}

// Pin '8' counted from '1' gives index 7 and so 0x80; the & 7 keeps the shift within one byte for
// any character.
static uint8_t pin_bit(char pin, char first)
{
    return (uint8_t)(1u << ((pin - first) & 7));
}

uint8_t port_read(char pin)
{
    return (PTG & pin_bit(pin, '1')) ? 1 : 0;
}

uint8_t port_is_input(char pin)
{
    return (DDRG & pin_bit(pin, '1')) ? 0 : 1;
}

int8_t port_set_direction(char pin, char letter)
{
    // A character below '0' wraps to a large index, so the one comparison refuses it along with
    // pins 4 to 7. Those still answer 0: -1 reports only an unknown letter.
    uint8_t index = (uint8_t)(pin - '0');
    switch (letter) {
    case 'i':
    case 'd':
    case 'o':
        if (index < PORT_SWITCHABLE_PINS) {
            if (letter == 'o')
                DDRG |= (uint8_t)(1u << index);
            else
                DDRG &= (uint8_t)~(1u << index);
            working_params->app.port_directions = DDRG;
        }
        return 0;
    case 'a':
        ATDCTL2 = 0x80;
        ATDCTL4 = 0xF3;
        ATDCTL5 = 0x20;
        return 0;
    default:
        return -1;
    }
}

// User outputs "a" and "b" are port G's bits 6 and 7: writing the port
// switches them too, and their bits of the user outputs field follow, so
// that saved settings bring back the levels the pins had.
void port_write_outputs(uint8_t value)
{
    PTG = value;
    working_params->app.port_outputs = value;
    uint16_t outputs = working_params->app.user_outputs;
    for (char letter = 'a'; letter <= 'b'; letter++) {
        uint16_t field_bit = (uint16_t)(1u << (letter - 'a'));
        outputs = user_output_state(letter) ? (uint16_t)(outputs | field_bit)
                                            : (uint16_t)(outputs & ~field_bit);
    }
    working_params->app.user_outputs = outputs;
}

uint8_t user_output_state(char letter)
{
    uint8_t bit;
    uint8_t *port = user_output_port(letter, &bit);
    return port && (*port & bit) ? 1 : 0;
}

// Flips the pin and its stored bit together, so a later save keeps the state: 'c' flips 0x20 in
// PTL and 0x0004 in user_outputs.
void user_output_toggle(char letter)
{
    uint8_t bit;
    uint8_t *port = user_output_port(letter, &bit);
    if (!port)
        return;
    *port ^= bit;
    working_params->app.user_outputs ^= (uint16_t)(1u << (letter - 'a'));
}

void user_outputs_apply(uint16_t mask)
{
    // Bit 0 of the mask belongs to 'a': 0x0005 raises a and c, lowers b and d and leaves the other
    // port bits alone.
    for (char letter = 'a'; letter <= 'd'; letter++) {
        uint8_t bit;
        uint8_t *port = user_output_port(letter, &bit);
        if (mask & (1u << (letter - 'a')))
            *port |= bit;
        else
            *port &= (uint8_t)~bit;
    }
    working_params->app.user_outputs = mask;
}

void user_output_enable(char letter)
{
    uint8_t bit;
    uint8_t *port = user_output_port(letter, &bit);
    if (port == &PTG)
        DDRG |= bit;
    else if (port == &PTL)
        DDRL |= bit;
}

void port_init(void)
{
    AppParameters *app = &working_params->app;
    // Setting a direction stores DDRG as the directions, and writing the
    // port the levels of user outputs "a" and "b": read both first. The
    // user outputs field decides their levels.
    uint8_t directions = app->port_directions;
    uint16_t user_outputs = app->user_outputs;
    port_write_outputs(app->port_outputs & directions);
    for (char pin = '0'; pin <= '7'; pin++)
        port_set_direction(pin, (directions & pin_bit(pin, '0')) ? 'o' : 'i');
    user_outputs_apply(user_outputs);
    for (char letter = 'a'; letter <= 'p'; letter++)
        user_output_enable(letter);
}

void port_save_defaults(void)
{
    // Directions, outputs and pin levels are held in locals across the revert and written back
    // after it, so the stored set carries the current port state.
    uint8_t directions = working_params->app.port_directions;
    uint16_t outputs = working_params->app.user_outputs;
    uint8_t levels = 0;
    for (char pin = '1'; pin <= '8'; pin++)
        if (port_read(pin))
            levels |= pin_bit(pin, '1');
    app_revert_changes();
    working_params->app.port_directions = directions;
    working_params->app.user_outputs = outputs;
    working_params->app.port_outputs = levels;
    app_params_store(0);
}
