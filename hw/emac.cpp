// The Ethernet controller and its PHY at register level.
#include "hw/emac.h"

#include "chip/hw_target.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

// The controller's buffers, in the order the controller maps them.
enum { EMAC_TX_BUFFER, EMAC_RX_A_BUFFER, EMAC_RX_B_BUFFER, EMAC_BUFFERS };
// Static storage, so the addresses given to the controller model and to the descriptors stay valid
// for the whole run.
static uint8_t emac_buffers[EMAC_BUFFERS][EMAC_BUFFER_SIZE];

// The driver's descriptors, for the interrupt routines; null until opened.
static EthRxBuffer *eth_rx_a;
// Set by eth_drv_open; the transmit interrupt resets the frame under assembly through it.
static EthTxBuffer *eth_tx;
static char eth_link_task;

// Management interface commands (MCMST with the clock divider 0x0A).
#define MCMST_CLOCK 0x0A
// Both commands carry the divider in their low bits: 0x80 | 0x0A reads, 0x40 | 0x0A writes.
#define MCMST_READ 0x8A
#define MCMST_WRITE 0x4A

// The management interface's completion flag is absent because phy_read polls for it. The two
// receive-complete bits are switched off and on again for each frame.
#define IMASK_ENABLED                                                                      \
    (IEVENT_RFCIF | IEVENT_BREIF | IEVENT_RXEIF | IEVENT_RXAOIF | IEVENT_RXBOIF |          \
     IEVENT_RXACIF | IEVENT_RXBCIF | IEVENT_LCIF | IEVENT_ECIF | IEVENT_TXCIF)

// Busy wait, as long as the chip needs the PHY or the reset to settle.
static void emac_wait(uint32_t iterations)
{
    for (volatile uint32_t i = 0; i < iterations; i = i + 1) {
    }
}

// Holds the caller until the PHY has answered, so the returned value belongs to this command.
uint16_t phy_read(uint8_t address, uint8_t reg)
{
    while (MCMST & MCMST_BUSY) {
    }
    // Writing a one clears the flag. A flag left over from an earlier command would end the wait
    // below at once, with old data.
    IEVENT = IEVENT_MMCIF;
    MPADR = address;
    MRADR = reg;
    MCMST = MCMST_READ;
    sim_mii_command();  // simulated build: the model's PHY answers
    while (!(IEVENT & IEVENT_MMCIF)) {
    }
    return MRDATA;
}

void phy_write(uint8_t address, uint8_t reg, uint16_t value)
{
    while (MCMST & MCMST_BUSY) {
    }
    MPADR = address;
    MRADR = reg;
    MWDATA = value;
    // ORed in, so the divider bits set by emac_init or the last read remain.
    MCMST |= MCMST_WRITE;
    sim_mii_command();  // simulated build: the model's PHY takes the write
    phy_read(address, PHY_INTERRUPT_CONTROL);  // waits for the write to complete
}

// Receive buffer size to BUFMAP code and the size the controller uses.
static void emac_buffer_config(EthParams *params)
{
    // The index is the BUFMAP code. An rx_size of 600 gives code 3 and 1024 bytes; anything above
    // 1024 gives code 4 and EMAC_BUFFER_SIZE.
    static const uint16_t sizes[] = {128, 256, 512, 1024};
    uint16_t map = 0;
    while (map < sizeof sizes / sizeof sizes[0] && params->rx_size > sizes[map])
        map++;
    uint16_t size = map < sizeof sizes / sizeof sizes[0] ? sizes[map] : EMAC_BUFFER_SIZE;
    params->rx_size = size;
    BUFCFG = (uint16_t)(map << BUFCFG_BUFMAP_SHIFT | (size & BUFCFG_MAXFL_MASK));
}

// Brings up the PHY, resets the controller, sets buffers, filters and duplex, and only then
// enables it. PHY registers are written last, as they need the management clock set here.
static void emac_init(EthParams *params)
{
    uint16_t settings = params->settings;
    // With neither speed bit set, the link is negotiated.
    bool fixed_speed = settings & (ETH_FIXED_10 | ETH_FIXED_100);
    bool internal_phy = !(settings & ETH_EXTERNAL_PHY);

    if (internal_phy) {
        EPHYCTL1 = EPHY_ADDRESS;
        EPHYCTL0 = fixed_speed ? EPHYCTL0_ANDIS : 0;
        if (settings & ETH_PHY_LEDS)
            EPHYCTL0 |= EPHYCTL0_LEDEN;
        // Clears an old PHY interrupt before the next line enables it.
        EPHYSR = EPHYSR_EPHYIF;
        EPHYCTL0 |= EPHYCTL0_EPHYEN | EPHYCTL0_EPHYIEN;
        emac_wait(64000);  // the PHY starts
    }
    SWRST = SWRST_MACRST;
    emac_wait(16);
    // After the reset and before the first phy_write, which builds its command on this divider.
    MCMST = MCMST_CLOCK;

    emac_buffer_config(params);
    sim_emac_buffers(emac_buffers[EMAC_TX_BUFFER], emac_buffers[EMAC_RX_A_BUFFER],
                     emac_buffers[EMAC_RX_B_BUFFER]);
    mem_copy(MACAD, params->mac, sizeof params->mac);

    // Starts from no accepted type; each filter bit the caller set adds one.
    ETCTL = 0;
    static const struct {
        uint8_t filter, bit;
    } frame_types[] = {
        {ETH_FILTER_EMW, ETCTL_FEMW},   {ETH_FILTER_IPV6, ETCTL_FIPV6},
        {ETH_FILTER_ARP, ETCTL_FARP},   {ETH_FILTER_IPV4, ETCTL_FIPV4},
        {ETH_FILTER_IEEE, ETCTL_FIEEE},
    };
    for (const auto &type : frame_types)
        if (params->frame_filter & type.filter)
            ETCTL |= type.bit;
    if (params->ether_type) {
        ETYPE = params->ether_type;
        ETCTL |= ETCTL_FPET;
    }

    RXCTS = 0;
    NETCTL = internal_phy ? 0 : NETCTL_EXTPHY;
    // Duplex and flow control from the settings count only at a fixed speed. After negotiation,
    // ephy_event sets full duplex instead.
    if (fixed_speed) {
        if ((settings & ETH_FULL_DUPLEX) && (settings & ETH_FLOW_CONTROL))
            RXCTS = RXCTS_RFCE;
        if (settings & ETH_FULL_DUPLEX)
            NETCTL |= NETCTL_FDX;
    }
    // Promiscuous mode takes precedence: the broadcast setting is then ignored.
    if (settings & ETH_PROMISCUOUS)
        RXCTS |= RXCTS_PROM;
    else if (settings & ETH_REJECT_BROADCAST)
        RXCTS |= RXCTS_BCREJ;
    if (settings & ETH_CONDITIONAL_MULTICAST)
        RXCTS |= RXCTS_CONMC;
    if (settings & ETH_MAC_LOOPBACK)
        NETCTL |= NETCTL_MLB;
    NETCTL |= NETCTL_EMACE;

    IMASK = IMASK_ENABLED;

    if (internal_phy) {
        phy_write(EPHY_ADDRESS, PHY_INTERRUPT_CONTROL, PHY_INTERRUPT_ENABLES);
        uint16_t control = phy_read(EPHY_ADDRESS, PHY_CONTROL);
        // The outcome of the negotiation arrives later, through ephy_interrupt.
        if (!fixed_speed) {
            control |= PHY_CONTROL_RESTART_AN;
        } else {
            control = phy_read(EPHY_ADDRESS, PHY_CONTROL);
            if (settings & ETH_FULL_DUPLEX)
                control |= PHY_CONTROL_FULL_DUPLEX;
            else
                control &= (uint16_t)~PHY_CONTROL_FULL_DUPLEX;
            // If both fixed-speed bits are set, 100 Mbit/s wins.
            if (settings & ETH_FIXED_100)
                control |= PHY_CONTROL_100;
            else
                control &= (uint16_t)~PHY_CONTROL_100;
        }
        phy_write(EPHY_ADDRESS, PHY_CONTROL, control);
    }

    eth_link_task = params->link_task;
    pcap_bridge_open();  // simulated build: the host network opens now
}

// Returns a handle counted from 1, so that 0 can mean failure. Opening a channel again returns its
// existing handle and ignores the new parameters.
uint8_t eth_drv_open(EthParams *params, uint8_t flags)
{
    (void)flags;
    uint8_t handle = driver_find(eth_drv_entry, params->channel);
    if (handle)
        return handle;
    // A search for routine 0 and channel 0 finds an unused row; the row is claimed only at the
    // end, when everything else has succeeded.
    handle = driver_find(0, 0);
    if (!handle)
        return 0;
    // The descriptors come first, so that a failed open leaves the
    // controller untouched and can simply be tried again.
    EthRxBuffer *a = (EthRxBuffer *)heap_alloc(sizeof(EthRxBuffer));
    EthRxBuffer *b = (EthRxBuffer *)heap_alloc(sizeof(EthRxBuffer));
    EthTxBuffer *tx = (EthTxBuffer *)heap_alloc(sizeof(EthTxBuffer));
    if (!a || !b || !tx)
        return 0;
    // Simulated build: the controller's interrupts reach their routines.
    sim_interrupt_attach(VECTOR_EMAC_RX_A, emac_rx_a_interrupt);
    sim_interrupt_attach(VECTOR_EMAC_RX_B, emac_rx_b_interrupt);
    sim_interrupt_attach(VECTOR_EMAC_TX_DONE, emac_tx_done_interrupt);
    emac_init(params);
    a->address = emac_buffers[EMAC_RX_A_BUFFER];
    a->next = b;
    b->address = emac_buffers[EMAC_RX_B_BUFFER];
    tx->start = tx->write = emac_buffers[EMAC_TX_BUFFER];
    tx->limit = params->tx_limit;
    // Published after address and link are filled in; the receive interrupts check this pointer
    // for null.
    eth_rx_a = a;
    eth_tx = tx;

    DriverEntry *row = &driver_table[handle - 1];
    row->rx = a;
    row->tx = tx;
    // Routine and channel are what driver_find matches on the next open.
    row->routine = eth_drv_entry;
    row->channel = params->channel;
    return handle;
}

static uint8_t eth_device_open(uint8_t flags, void *params)
{
    return eth_drv_open((EthParams *)params, flags);
}

void eth_drv_register(void)
{
    device_register(DEVICE_ETHERNET, eth_device_open);
}

// 1 while the previous frame is still being sent (after 500 polls), else 0.
static uint8_t emac_tx_wait(void)
{
    for (uint16_t i = 0; i < 500; i++)
        if (!(TXCTS & TXCTS_TXACT))
            return 0;
    return 1;
}

// The only place where count returns to zero, so a frame keeps its bytes until the controller
// reports it sent.
void emac_tx_done_interrupt(void)
{
    IEVENT = IEVENT_TXCIF;
    eth_tx->count = 0;
    eth_tx->write = eth_tx->start;  // the next write starts a new frame
}

static uint16_t emac_tx_send(EthTxBuffer *tx)
{
    if (tx->count == 0)
        return 0;  // no frame assembled: nothing goes out
    uint16_t length = tx->count;
    if (length < EMAC_MIN_FRAME) {
        // write points just past the assembled bytes. A 42-byte frame gets 18 zero bytes, which
        // also keeps remains of an earlier frame from going out.
        mem_set(tx->write, 0, (uint16_t)(EMAC_MIN_FRAME - length));
        length = EMAC_MIN_FRAME;
    }
    // The register takes the index of the last byte, 59 for a 60-byte frame, and must be set
    // before the transmission starts.
    TXEFP = (uint16_t)(length - 1);
    TXCTS = 1;
    // Simulated build: the frame leaves at once and the controller raises
    // its transmit-complete interrupt.
    sim_emac_transmit(length);
    return length;
}

// Appends bytes to the frame under assembly, or sends it when bytes is null. A write is taken
// whole or refused with 0, never in part.
static uint16_t eth_write(EthTxBuffer *tx, const uint8_t *bytes, uint16_t n)
{
    if (!bytes)
        return emac_tx_send(tx);
    if (n == 0 || tx->count >= tx->limit)
        return 0;
    // Only the first piece of a frame waits: until the previous transmission ends, the controller
    // still reads from this buffer.
    if (tx->count == 0 && emac_tx_wait())
        return 0;
    // Added in 32 bits, so a large n cannot wrap around the check. With 1500 bytes assembled, 36
    // more fit and 37 do not.
    if ((uint32_t)tx->count + n > EMAC_BUFFER_SIZE)
        return 0;
    mem_copy(tx->write, bytes, n);
    tx->write += n;
    tx->count = (uint16_t)(tx->count + n);
    return n;
}

static EthRxBuffer *eth_rx_buffer(EthRxBuffer *a, uint16_t number)
{
    return number == 0 ? a : a->next;
}

// Call with interrupts locked: a frame arriving between the unmasking and the last line would lose
// its length. The flag is cleared before it is unmasked, or the old frame would interrupt again.
static void emac_rx_release(EthRxBuffer *a, uint16_t number)
{
    uint16_t flag = number == 0 ? IEVENT_RXACIF : IEVENT_RXBCIF;
    IEVENT = flag;
    IMASK |= flag;
    eth_rx_buffer(a, number)->length = 0;
}

// For the receive calls, count is the buffer number: 0 for A, anything else for B. row is the
// table index, one less than the handle.
uint16_t eth_drv_entry(uint8_t channel, void *data, uint16_t count, uint8_t call_type,
                       uint8_t row)
{
    (void)channel;
    EthRxBuffer *a = (EthRxBuffer *)driver_table[row].rx;
    switch (call_type) {
    case DRIVER_WRITE:
        return eth_write((EthTxBuffer *)driver_table[row].tx, (const uint8_t *)data, count);
    case DRIVER_RX_BUFFER: {
        // Locked so that address and length belong together. The frame is not copied; data
        // receives a pointer into the receive buffer, to be used until the release.
        int_lock();
        EthRxBuffer *b = eth_rx_buffer(a, count);
        *(uint8_t **)data = b->address;
        uint16_t length = b->length;
        int_unlock();
        return length;
    }
    case DRIVER_RX_RELEASE:
        int_lock();
        emac_rx_release(a, count);
        int_unlock();
        return 0;
    default:
        return 0;
    }
}

// A frame waits in a receive buffer: its interrupt stays off until the
// buffer is released.
static void emac_rx_interrupt(EthRxBuffer *buffer, uint16_t flag, uint16_t *end_of_frame,
                              uint8_t event)
{
    // Masks the source but leaves its flag set; emac_rx_release clears the flag and enables the
    // source again.
    IMASK &= (uint16_t)~flag;
    if (buffer)
        buffer->length = *end_of_frame;
    *end_of_frame = 0;
    msg_post_event(ETH_TASK, event);
}

void emac_rx_a_interrupt(void)
{
    emac_rx_interrupt(eth_rx_a, IEVENT_RXACIF, &RXAEFP, ETH_EVENT_RX_A);
}

void emac_rx_b_interrupt(void)
{
    // B is reached through A, so A must be checked before its link is followed.
    emac_rx_interrupt(eth_rx_a ? eth_rx_a->next : 0, IEVENT_RXBCIF, &RXBEFP, ETH_EVENT_RX_B);
}

void emac_error_interrupt(uint16_t flag)
{
    static const struct {
        uint16_t flag;
        uint8_t event;
    } events[] = {
        {IEVENT_LCIF, ETH_EVENT_LATE_COLLISION}, {IEVENT_ECIF, ETH_EVENT_EXCESS_COLLISIONS},
        {IEVENT_BREIF, ETH_EVENT_BABBLING_RX},   {IEVENT_RXAOIF, ETH_EVENT_RX_OVERRUN},
        {IEVENT_RXEIF, ETH_EVENT_RX_ERROR},      {IEVENT_RFCIF, ETH_EVENT_PAUSE_FRAME},
    };
    // A flag that is not in the table is neither cleared nor posted.
    for (const auto &e : events) {
        if (e.flag == flag) {
            IEVENT = flag;
            msg_post_event(ETH_TASK, e.event);
            return;
        }
    }
}

// Reports one event per call, the first match in this order. With both ANIF and LCIF set, only the
// negotiation result is returned.
uint8_t ephy_event(uint16_t r16, uint16_t r17)
{
    if (r16 & PHY_INT_ANIF) {
        if (r17 & PHY_PSTAT_LNK)
            return ETH_LINK_LNK;
        if (!(r17 & PHY_PSTAT_ANNC))
            return ETH_LINK_AN_INCOMPLETE;
        // DPM alone decides on full duplex here; the speed bit is not looked at.
        if (r17 & PHY_PSTAT_DPM) {
            NETCTL |= NETCTL_FDX;
            return ETH_LINK_AN_COMPLETE;
        }
        return (r17 & PHY_PSTAT_ANCM) ? ETH_LINK_AN_ANCM : ETH_LINK_AN_COMPLETE;
    }
    if (r16 & PHY_INT_ACKR)
        return ETH_LINK_ACK_RECEIVED;
    if (r16 & PHY_INT_PRIF)
        return ETH_LINK_PAGE_RECEIVED;
    if (r16 & PHY_INT_LCIF) {
        if (r17 & PHY_PSTAT_LNK)
            return ETH_LINK_LNK;
        return (r17 & PHY_PSTAT_SPD) ? ETH_LINK_UP_100 : ETH_LINK_UP_10;
    }
    if (r16 & PHY_INT_PDFIF)
        return ETH_LINK_PARALLEL_FAULT;
    if (r16 & PHY_INT_RFIF)
        return ETH_LINK_REMOTE_FAULT;
    if (r16 & PHY_INT_JABIF)
        return ETH_LINK_JABBER;
    return 0;
}

void ephy_interrupt(void)
{
    uint16_t r16 = phy_read(EPHY_ADDRESS, PHY_INTERRUPT_CONTROL);
    uint16_t r17 = phy_read(EPHY_ADDRESS, PHY_PROPRIETARY_STATUS);
    // Evaluated even without a link task, because it may also set full duplex in NETCTL.
    uint8_t event = ephy_event(r16, r17);
    EPHYSR = EPHYSR_EPHYIF;
    if (eth_link_task && event)
        msg_post_event(eth_link_task, event);
}
