// NIC.ini: the interface the user chose, kept between runs as one byte:
// '0' + index, or the byte 0 when none is chosen.
#ifndef SIM_NIC_FILE_H
#define SIM_NIC_FILE_H

// The saved interface index (-1: none): loaded from NIC.ini, changed by the
// interface dialog, written at the end of the run.
extern int nic_saved_index;

// Reads NIC.ini into the saved index and returns it: a missing or empty
// file, the byte 0 or any byte below '0' give -1.
int nic_file_load(void);
// The interface dialog's choice; from now on NIC.ini is written at the end.
void nic_file_choose(int index);
// Writes the saved index to NIC.ini, but only when the file is in use
// (loaded, or chosen in the dialog): an interface named on the command line
// leaves the file alone.
void nic_file_save(void);

#endif
