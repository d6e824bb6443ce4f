// The simulated MC9S12NE64 register image. One block per chip module, in the
// data sheet's register order, reached by the data sheet's register names so
// that driver code reads like target code. Sixteen-bit registers are one
// 16-bit value in host byte order. Reserved locations are kept as padding so
// each block has the module's layout.
#ifndef SIM_REGISTERS_H
#define SIM_REGISTERS_H

#include <stdint.h>

// Keeps a chip's registers as ordinary host memory: one struct per module, all of them members of
// RegisterImage, with macros that turn register names into members of the shared object sim_regs.
// Reading or assigning such a macro is a plain load or store, so effects the chip ties to an
// access, such as clearing a flag by writing 1, have to come from code that acts on the image. The
// masks next to the macros are bare integers, and nothing ties a mask to its register but its name
// prefix. Sixteen-bit members sit at even offsets, so the compiler adds no padding inside a block.
typedef struct CoreRegisters {  // 0x0000-0x0033
    uint8_t porta, portb, ddra, ddrb;
    uint8_t reserved04[4];
    uint8_t porte, ddre, pear, mode, pucr, rdriv, ebictl, reserved0f;
    uint8_t initrm, initrg, initee, misc, mtst0, itcr, itest, mtst1;
    uint8_t reserved18[2];
    uint16_t partid;
    uint8_t memsiz0, memsiz1, intcr, hprio;
    uint8_t reserved20[8];
    uint8_t bkpct0, bkpct1, bkp0x, bkp0h, bkp0l, bkp1x, bkp1h, bkp1l;
    uint8_t ppage, reserved31, portk, ddrk;
} CoreRegisters;

typedef struct CrgRegisters {  // 0x0034-0x003F
    uint8_t synr, refdv, ctflg, crgflg, crgint, clksel, pllctl, rtictl, copctl, forbyp, ctctl,
        armcop;
} CrgRegisters;

// The members end at 0x0063, 36 bytes in, although the module's range runs to 0x006F; the rest of
// the range has no storage here.
typedef struct TimRegisters {  // 0x0040-0x006F
    uint8_t tios, cforc, oc7m, oc7d;
    uint16_t tcnt;
    uint8_t tscr1, ttov, tctl1, tctl2, tctl3, tctl4, tie, tscr2, tflg1, tflg2;
    uint16_t tc[8];
    uint8_t pactl, paflg;
    uint16_t pacnt;
} TimRegisters;

typedef struct AtdRegisters {  // 0x0080-0x00AF
    uint8_t atdctl0, atdctl1, atdctl2, atdctl3, atdctl4, atdctl5, atdstat0, reserved87;
    uint8_t atdtest0, atdtest1, reserved8a, atdstat1, reserved8c, atddien, reserved8e, portad;
    uint16_t atddr[8];
} AtdRegisters;

typedef struct SciRegisters {  // SCI0 0x00C8, SCI1 0x00D0
    // Both baud rate bytes live in this one value, so it is written whole; a byte pointer to it
    // would meet the halves in host order.
    uint16_t bd;  // SCIxBDH:SCIxBDL
    uint8_t cr1, cr2, sr1, sr2, drh, drl;
} SciRegisters;

typedef struct SpiRegisters {  // 0x00D8-0x00DF
    uint8_t spicr1, spicr2, spibr, spisr, reserved_dc, spidr, reserved_de[2];
} SpiRegisters;

typedef struct IicRegisters {  // 0x00E0-0x00E7
    uint8_t ibad, ibfd, ibcr, ibsr, ibdr, reserved_e5[3];
} IicRegisters;

typedef struct FlashRegisters {  // 0x0100-0x010F
    uint8_t fclkdiv, fsec, ftstmod, fcnfg, fprot, fstat, fcmd, reserved107;
    uint16_t faddr, fdata;
    uint8_t reserved10c[4];
} FlashRegisters;

typedef struct EphyRegisters {  // 0x0120-0x0123
    uint8_t ephyctl0, ephyctl1, ephysr, ephytst;
} EphyRegisters;

// The reserved bytes hold the offsets: ievent, for example, is at byte 10, which is 0x014A on the
// chip.
typedef struct EmacRegisters {  // 0x0140-0x016F
    uint8_t netctl, reserved141[2], rxcts, txcts, etctl;
    uint16_t etype, ptime, ievent, imask;
    uint8_t swrst, reserved14f, mpadr, mradr;
    uint16_t mwdata, mrdata;
    uint8_t mcmst, reserved157;
    uint16_t bufcfg, rxaefp, rxbefp, txefp;
    uint8_t mchash[8];
    uint8_t macad[6];
    uint16_t emisc;
} EmacRegisters;

// Each port takes eight bytes in the order T, S, G, H, J, L, so port H starts at byte 24, or
// 0x0258. The last two bytes differ by port: G, H and J have pie and pif there, S and L have a wom
// register and a reserved byte, and T has only reserved bytes.
typedef struct PimRegisters {  // 0x0240-0x026F
    uint8_t ptt, ptit, ddrt, rdrt, pert, ppst, reserved246[2];
    uint8_t pts, ptis, ddrs, rdrs, pers, ppss, woms, reserved24f;
    uint8_t ptg, ptig, ddrg, rdrg, perg, ppsg, pieg, pifg;
    uint8_t pth, ptih, ddrh, rdrh, perh, ppsh, pieh, pifh;
    uint8_t ptj, ptij, ddrj, rdrj, perj, ppsj, piej, pifj;
    uint8_t ptl, ptil, ddrl, rdrl, perl, ppsl, woml, reserved26f;
} PimRegisters;

// The blocks follow one another without the address gaps between modules, so a chip address is no
// offset into this struct: the converter is at 0x0080 on the chip but starts at byte 100 here (52
// + 12 + 36).
typedef struct RegisterImage {
    CoreRegisters core;
    CrgRegisters crg;
    TimRegisters tim;
    AtdRegisters atd;
    SciRegisters sci0;
    SciRegisters sci1;
    SpiRegisters spi;
    IicRegisters iic;
    FlashRegisters flash;
    EphyRegisters ephy;
    EmacRegisters emac;
    PimRegisters pim;
} RegisterImage;

// The members are neither volatile nor atomic. A loop that polls a flag ends only if something it
// calls changes the image, and sim_event.cpp runs the firmware under the device lock, which other
// threads need too before they touch these values.
extern RegisterImage sim_regs;

// Core
#define PORTA (sim_regs.core.porta)
#define PORTB (sim_regs.core.portb)
#define DDRA (sim_regs.core.ddra)
#define DDRB (sim_regs.core.ddrb)
#define PORTE (sim_regs.core.porte)
#define DDRE (sim_regs.core.ddre)
#define PUCR (sim_regs.core.pucr)
#define INITRM (sim_regs.core.initrm)
#define MISC (sim_regs.core.misc)
#define MTST1 (sim_regs.core.mtst1)
#define PARTID (sim_regs.core.partid)
#define INTCR (sim_regs.core.intcr)
// Storing a page number moves no memory window by itself; paged accesses have to consult this
// value.
#define PPAGE (sim_regs.core.ppage)
#define PORTK (sim_regs.core.portk)
#define DDRK (sim_regs.core.ddrk)

// Clock and reset generator
#define CRGFLG (sim_regs.crg.crgflg)
#define CRGINT (sim_regs.crg.crgint)
#define CLKSEL (sim_regs.crg.clksel)
#define PLLCTL (sim_regs.crg.pllctl)
#define RTICTL (sim_regs.crg.rtictl)
#define COPCTL (sim_regs.crg.copctl)
// Only the value stored last remains, so a sequence of two writes cannot be recognised by looking
// at the register afterwards.
#define ARMCOP (sim_regs.crg.armcop)
#define CRGFLG_RTIF 0x80
#define CRGFLG_LOCK 0x08
#define CRGINT_RTIE 0x80
// On the chip the PLL is switched on first, and selected as clock source only once CRGFLG_LOCK is
// set.
#define CLKSEL_PLLSEL 0x80
#define PLLCTL_PLLON 0x40

// Timer
#define TCTL1 (sim_regs.tim.tctl1)

// Analogue to digital converter (port AD)
#define ATDCTL2 (sim_regs.atd.atdctl2)
#define ATDCTL4 (sim_regs.atd.atdctl4)
#define ATDCTL5 (sim_regs.atd.atdctl5)
#define ATDDIEN (sim_regs.atd.atddien)
#define PORTAD (sim_regs.atd.portad)

// Serial communication interfaces
#define SCI0BD (sim_regs.sci0.bd)
#define SCI0CR1 (sim_regs.sci0.cr1)
#define SCI0CR2 (sim_regs.sci0.cr2)
#define SCI0SR1 (sim_regs.sci0.sr1)
#define SCI0SR2 (sim_regs.sci0.sr2)
#define SCI0DRH (sim_regs.sci0.drh)
#define SCI0DRL (sim_regs.sci0.drl)
#define SCI1BD (sim_regs.sci1.bd)
#define SCI1CR1 (sim_regs.sci1.cr1)
#define SCI1CR2 (sim_regs.sci1.cr2)
#define SCI1SR1 (sim_regs.sci1.sr1)
#define SCI1SR2 (sim_regs.sci1.sr2)
#define SCI1DRH (sim_regs.sci1.drh)
#define SCI1DRL (sim_regs.sci1.drl)
#define SCICR1_LOOPS 0x80
#define SCICR1_M 0x10
#define SCICR1_PE 0x02
#define SCICR1_PT 0x01
// TIE and RIE occupy the same bits as TDRE and RDRF in the status register, so cr2 & sr1 & 0xA0 is
// nonzero when an enabled transmit or receive interrupt is pending.
#define SCICR2_TIE 0x80
#define SCICR2_RIE 0x20
#define SCICR2_TE 0x08
#define SCICR2_RE 0x04
#define SCISR1_TDRE 0x80
#define SCISR1_TC 0x40
#define SCISR1_RDRF 0x20

// Serial peripheral interface, inter-IC bus
#define SPICR1 (sim_regs.spi.spicr1)
#define SPICR1_SPE 0x40
#define SPICR1_SSOE 0x02
#define SPISR (sim_regs.spi.spisr)
#define IBCR (sim_regs.iic.ibcr)
#define IBCR_IBEN 0x80
#define IBSR (sim_regs.iic.ibsr)

// Flash
#define FCLKDIV (sim_regs.flash.fclkdiv)
#define FSEC (sim_regs.flash.fsec)
#define FCNFG (sim_regs.flash.fcnfg)
#define FPROT (sim_regs.flash.fprot)
#define FSTAT (sim_regs.flash.fstat)
#define FCMD (sim_regs.flash.fcmd)
#define FCLKDIV_FDIVLD 0x80
#define FSTAT_CBEIF 0x80
#define FSTAT_CCIF 0x40
#define FSTAT_PVIOL 0x20
#define FSTAT_ACCERR 0x10
// Command codes are compared whole, not tested as bits; 0x20 and 0x40 are also the values of
// FSTAT_PVIOL and FSTAT_CCIF. Programming can only clear bits, so a sector is erased before its
// words are rewritten.
#define FCMD_PROGRAM 0x20       // one 16-bit word
#define FCMD_SECTOR_ERASE 0x40  // one 512-byte sector

// Ethernet physical transceiver
#define EPHYCTL0 (sim_regs.ephy.ephyctl0)
#define EPHYCTL1 (sim_regs.ephy.ephyctl1)
#define EPHYSR (sim_regs.ephy.ephysr)
#define EPHYCTL0_EPHYEN 0x80
#define EPHYCTL0_ANDIS 0x40
#define EPHYCTL0_LEDEN 0x08
#define EPHYCTL0_EPHYIEN 0x01
#define EPHYSR_EPHYIF 0x01

// The PHY's own registers, reached over the management interface (MPADR,
// MRADR, MWDATA, MRDATA, MCMST) rather than in the image.
#define PHY_CONTROL 0
#define PHY_INTERRUPT_CONTROL 16  // enables in bits 14-8, flags in bits 6-0
#define PHY_PROPRIETARY_STATUS 17
#define PHY_REGISTER_COUNT 32
#define PHY_CONTROL_100 0x2000  // speed select: 100 Mbit/s
#define PHY_CONTROL_ANE 0x1000  // auto-negotiation enabled
#define PHY_CONTROL_RESTART_AN 0x0200
#define PHY_CONTROL_FULL_DUPLEX 0x0100
#define PHY_INTERRUPT_ENABLES 0x7F00
// Each flag's enable is the same bit shifted left by eight: PHY_INT_LCIF 0x0010 is enabled by
// 0x1000, and PHY_INT_FLAGS << 8 equals PHY_INTERRUPT_ENABLES.
#define PHY_INT_ACKR 0x0040   // acknowledge bit received
#define PHY_INT_PRIF 0x0020   // page received
#define PHY_INT_LCIF 0x0010   // link changed
#define PHY_INT_ANIF 0x0008   // auto-negotiation changed
#define PHY_INT_PDFIF 0x0004  // parallel detection fault
#define PHY_INT_RFIF 0x0002   // remote fault
#define PHY_INT_JABIF 0x0001  // jabber
#define PHY_INT_FLAGS 0x007F
// The status bits reuse control register values with other meanings: 0x2000 is full duplex here
// but 100 Mbit/s in PHY_CONTROL, and 0x1000 is speed here but auto-negotiation there.
#define PHY_PSTAT_LNK 0x4000
#define PHY_PSTAT_DPM 0x2000   // full duplex
#define PHY_PSTAT_SPD 0x1000   // 100 Mbit/s
#define PHY_PSTAT_ANNC 0x0400  // auto-negotiation complete
#define PHY_PSTAT_ANCM 0x0100

// Ethernet media access controller
#define NETCTL (sim_regs.emac.netctl)
#define RXCTS (sim_regs.emac.rxcts)
#define TXCTS (sim_regs.emac.txcts)
#define ETCTL (sim_regs.emac.etctl)
#define ETYPE (sim_regs.emac.etype)
#define IEVENT (sim_regs.emac.ievent)
#define IMASK (sim_regs.emac.imask)
#define SWRST (sim_regs.emac.swrst)
#define MPADR (sim_regs.emac.mpadr)
#define MRADR (sim_regs.emac.mradr)
#define MWDATA (sim_regs.emac.mwdata)
#define MRDATA (sim_regs.emac.mrdata)
#define MCMST (sim_regs.emac.mcmst)
#define BUFCFG (sim_regs.emac.bufcfg)
#define RXAEFP (sim_regs.emac.rxaefp)
#define RXBEFP (sim_regs.emac.rxbefp)
#define TXEFP (sim_regs.emac.txefp)
// This expands to a six-byte array, so it is copied byte by byte or with memcpy and cannot be
// assigned.
#define MACAD (sim_regs.emac.macad)
#define NETCTL_EMACE 0x80
#define NETCTL_EXTPHY 0x08
#define NETCTL_MLB 0x04
// The MAC's duplex setting has to agree with the mode the PHY reports in PHY_PSTAT_DPM.
#define NETCTL_FDX 0x02
#define RXCTS_RFCE 0x10
#define RXCTS_PROM 0x04
#define RXCTS_CONMC 0x02
#define RXCTS_BCREJ 0x01
#define TXCTS_TXACT 0x80
#define ETCTL_FPET 0x80
#define ETCTL_FEMW 0x10
#define ETCTL_FIPV6 0x08
#define ETCTL_FARP 0x04
#define ETCTL_FIPV4 0x02
#define ETCTL_FIEEE 0x01
// IEVENT and IMASK; event flags are cleared by writing 1.
#define IEVENT_RFCIF 0x8000
#define IEVENT_BREIF 0x2000
#define IEVENT_RXEIF 0x1000
#define IEVENT_RXAOIF 0x0800
#define IEVENT_RXBOIF 0x0400
// For both the complete and the overrun flags, buffer B's bit is buffer A's shifted right by one.
#define IEVENT_RXACIF 0x0200
#define IEVENT_RXBCIF 0x0100
#define IEVENT_MMCIF 0x0080
#define IEVENT_LCIF 0x0020
#define IEVENT_ECIF 0x0010
#define IEVENT_TXCIF 0x0002
#define SWRST_MACRST 0x80
#define MCMST_OP_READ 0x80
#define MCMST_OP_WRITE 0x40
#define MCMST_BUSY 0x20
#define BUFCFG_BUFMAP_SHIFT 12
// The frame length limit takes the low 11 bits, up to 2047, and the buffer map starts at bit 12:
// map 3 with 1514 bytes gives 0x3000 | 0x05EA = 0x35EA.
#define BUFCFG_MAXFL_MASK 0x07FF

// Port integration module
#define PTT (sim_regs.pim.ptt)
// A set direction bit makes the pin an output. The separate pin input registers, ptit and its
// counterparts, have no macros and are reached through sim_regs.pim.
#define DDRT (sim_regs.pim.ddrt)
#define PTS (sim_regs.pim.pts)
#define DDRS (sim_regs.pim.ddrs)
#define PTG (sim_regs.pim.ptg)
#define DDRG (sim_regs.pim.ddrg)
#define PTH (sim_regs.pim.pth)
#define DDRH (sim_regs.pim.ddrh)
#define PTJ (sim_regs.pim.ptj)
#define DDRJ (sim_regs.pim.ddrj)
#define PTL (sim_regs.pim.ptl)
#define DDRL (sim_regs.pim.ddrl)

#endif
