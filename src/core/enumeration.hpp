// Listing of the attached boards by their USB strings.
#pragma once

#include <string>
#include <vector>

// Serial numbers of the FTDI devices of libftdi's default VID/PID set whose
// manufacturer string begins with `manufacturer` and whose product string
// begins with `description` (an empty text matches anything), in the order
// libusb lists them. Never throws for USB trouble (an empty list then); only
// memory exhaustion escapes. Safe to call from several threads at once: each
// call has its own libftdi context.
std::vector<std::string> list_serial_numbers(const std::string& manufacturer,
                                             const std::string& description);

// The serial numbers of the attached PCB_QEL boards.
std::vector<std::string> list_pcb_qel();
