/* Control API of the virtual USB bus: describe emulated FTDI bridges and the board behind each,
 * plug and unplug them, inject faults, observe what the host did. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The library that exports these functions is itself `libusb-1.0.so.0`: libftdi, loaded in the same
 * process, binds to it and sees the devices attached here. Every function is thread-safe and may be
 * called while other threads are inside libftdi (a reader thread reading while a test unplugs).
 *
 * Return codes: 0 on success, or a negative libusb error code (LIBUSB_ERROR_INVALID_PARAM = -2,
 * ...). Wherever an `error` argument is taken it is a libusb error code (e.g. -3 ACCESS, -6 BUSY,
 * -1 IO, -9 PIPE, -7 TIMEOUT, -4 NO_DEVICE); 0 clears the fault.
 */

/*
 * Devices from the environment: when the library loads, PYKRV_VUSB_DEVICES, if set, plugs in one
 * device per ';'-separated entry "CHIP[,key=value...]" with CHIP a name of the chip table
 * ("FT2232H", "FT232H") and keys serial=, manufacturer=, product= (text without ',' or ';'),
 * board=counter|signal|none, rate= (frames per second), overrun=0|1, timing=instant|usb2, bus=.
 * So a separate program gets simulated bridges with no control calls of its own, e.g.
 *   PYKRV_VUSB_DEVICES="FT2232H,serial=QEL-0001,manufacturer=KRV,product=PCB_QEL" \
 *   LD_LIBRARY_PATH=build/release/vusb lsusb -v -d 0403:6010
 * An entry that cannot be applied is left out, with a line on stderr.
 */

/* Probe: present only in the emulator, so a process can tell which libusb it has bound. */
#define VUSB_MAGIC 0x76757362u /* "vusb" */
uint32_t vusb_magic(void);
const char* vusb_version(void);

/* ---- Devices ----------------------------------------------------------------------------- */

/* A device described as data. Owned by the caller from vusb_device_new until vusb_device_free;
 * libusb objects that refer to it keep the model alive, so freeing it while libftdi still holds
 * handles is safe (they see NO_DEVICE). */
typedef struct vusb_device vusb_device;

/* Chip models. Their facts (IDs, bcdDevice, interfaces, buffers, timing) are one table
 * (src/vusb/chips.cpp), readable with vusb_chip_info_get; a value here is a row there. */
enum vusb_chip { VUSB_CHIP_FT2232H = 0, VUSB_CHIP_FT232H = 1 };

/* One row of the chip table. Extend-only; pass sizeof(vusb_chip_info). */
typedef struct vusb_chip_info {
    const char* name; /* static, e.g. "FT2232H" */
    uint16_t vid;
    uint16_t pid;
    uint16_t bcd_device;
    uint16_t interfaces;
    uint32_t in_buffer;   /* nominal chip->host buffer per channel, bytes */
    uint32_t sync_buffer; /* data bytes the IN side holds in synchronous FIFO mode */
    uint32_t packet_ns;   /* USB 2.0 timing: least time between two bulk IN packets */
    uint32_t reserved;
} vusb_chip_info;

/* Fills `out` for chip `chip` (0, 1, ... in table order); LIBUSB_ERROR_NOT_FOUND past the last. */
int vusb_chip_info_get(int chip, vusb_chip_info* out, size_t size);

/* String slots; the values are the descriptor indexes the device reports. */
enum vusb_string {
    VUSB_STRING_LANGIDS = 0, /* only for vusb_device_fail_string: the language table */
    VUSB_STRING_MANUFACTURER = 1,
    VUSB_STRING_PRODUCT = 2,
    VUSB_STRING_SERIAL = 3
};

/* New detached device with the chip's VID/PID, no strings, a counter-pattern board running
 * unthrottled with back-pressure. NULL for an unknown chip. */
vusb_device* vusb_device_new(int chip);
/* Unplugs the device if attached and drops the caller's reference. NULL is ignored. */
void vusb_device_free(vusb_device* dev);

int vusb_device_set_ids(vusb_device* dev, uint16_t vid, uint16_t pid);
/* bcdDevice decides libftdi's chip type; the chip defaults are 0x0700 / 0x0900. */
int vusb_device_set_bcd_device(vusb_device* dev, uint16_t bcd);
/* Bus number and address; address 0 (default) = the bus assigns a new one at each attach. */
int vusb_device_set_location(vusb_device* dev, uint8_t bus, uint8_t address);
/* Listing order: devices are listed by ascending key, then by attach order. Default key 0. */
int vusb_device_set_list_order(vusb_device* dev, int key);
/* UTF-8 text (any code point: non-ASCII arrives as '?' through libusb's ASCII read); NULL = absent
 * (descriptor index 0). At most 126 UTF-16 units fit a descriptor; longer text is cut there. */
int vusb_device_set_string(vusb_device* dev, int which, const char* utf8);
/* Raw UTF-16 code units (lone surrogates, U+0000 ... allowed). */
int vusb_device_set_string_utf16(vusb_device* dev, int which, const uint16_t* units, size_t count);
/* Size of the chip's IN (chip->host) buffer of the board's channel; default per chip (under
 * USB2_HS timing the chip's synchronous FIFO buffer, unless set here). */
int vusb_device_set_fifo_size(vusb_device* dev, uint32_t bytes);

/* Timing of the device's bulk IN traffic.
 * INSTANT (default): a transfer completes as soon as the chip's buffer holds the bytes; the board's
 *   rate is paced on the real clock. For unit tests and CPU benchmarks.
 * USB2_HS: a USB 2.0 high-speed bus (docs/vusb-timing.md): 125 us microframes, at most 13 bulk
 *   packets per microframe, the chip's own packet rate, data moving only while an IN transfer is
 *   queued, a host turnaround after each synchronous transfer, the chip's 2 x 512-byte buffers in
 *   synchronous FIFO mode. Time is a bus clock that advances by the modelled time of each transfer
 *   plus the real time the host spends between calls; calls sleep in coarse steps so that the bus
 *   clock keeps pace with real time. The board's rate, the latency timer and transfer timeouts run
 *   on that clock. Switching restarts the clock (the buffer's contents stay). */
enum vusb_timing { VUSB_TIMING_INSTANT = 0, VUSB_TIMING_USB2_HS = 1 };
int vusb_device_set_timing(vusb_device* dev, int timing);

/* Hot plug: appears in new device lists. Attaching an attached device is a no-op. */
int vusb_device_attach(vusb_device* dev);
/* Unplug: gone from new lists; every handle gets NO_DEVICE from then on (blocked reads wake at
 * once); opens through stale libusb_device objects fail. A later attach is a re-plug (new
 * libusb_device, new address unless one was fixed, same strings and board). */
int vusb_device_detach(vusb_device* dev);
int vusb_device_is_attached(const vusb_device* dev);
/* Unplugs every attached device (test teardown). Devices stay owned by their callers. */
void vusb_detach_all(void);

/* ---- The board behind interface A -------------------------------------------------------- */

/*
 * The board writes an endless stream into the chip's IN buffer. Stream positions count bytes from
 * the start of frame 0; frame k occupies positions [12k, 12k + 12). The host sees them in order,
 * with gaps only where bytes were lost to overrun or discarded by a purge.
 */

enum vusb_counter_flags {
    /* Sample 4 of every frame is 0x0FF0, whose little-endian bytes are F0 0F (a false sync pair).
     */
    VUSB_COUNTER_FALSE_SYNC = 1
};

/* Counter pattern (default): frame k = F0 0F, s0 = k & 0xFFFF, s1 = (k >> 16) & 0xFFFF,
 * s2 = ~k & 0xFFFF, s3 = (k * 0x9E37) & 0xFFFF, s4 = 0x0FF0 with FALSE_SYNC else (k >> 32) &
 * 0xFFFF. vusb_counter_frame computes the 12 bytes of frame k. Restarts the stream at position 0.
 */
int vusb_board_counter(vusb_device* dev, int flags);
void vusb_counter_frame(uint64_t k, int flags, uint8_t out[12]);
/* Five-channel signal worth plotting (sines, square, ramp, noise), periodic. */
int vusb_board_signal(vusb_device* dev);
/* The signal board's stream is this period of frames, repeated: copies up to `max_bytes` of it
 * (whole frames of 12 bytes) into `out` and returns the period's length in bytes, so that a
 * consumer can check every frame it received. */
size_t vusb_signal_period(uint8_t* out, size_t max_bytes);
/* Exact byte script: the stream is these bytes (copied), repeated forever if `repeat`, else the
 * board falls silent after the last one. Any bytes: torn frames, reversed sync, garbage. */
int vusb_board_script(vusb_device* dev, const uint8_t* bytes, size_t count, int repeat);
/* No board: the channel stays idle (status-only packets). */
int vusb_board_none(vusb_device* dev);
/* Starting phase: the board's next byte is stream position `offset` (e.g. 5 = the host first sees
 * the middle of frame 0); selecting a board later restarts it at this offset too. */
int vusb_board_set_phase(vusb_device* dev, uint64_t offset);
/* Pace in frames per second on the steady clock; 0 = as fast as the host reads (default). */
int vusb_board_set_rate(vusb_device* dev, double frames_per_second);
/* Pause/resume production (bursty board); a paused board leaves the channel idle. */
int vusb_board_set_running(vusb_device* dev, int running);
/* 0 (default): back-pressure, the board waits while the chip's buffer is full, nothing is lost.
 * 1: the board overruns; bytes that find the buffer full are lost and counted (torn frames). */
int vusb_board_set_overrun(vusb_device* dev, int overrun);
/* 1 (default): the board writes only while its channel is in synchronous FIFO mode (bit mode 0x40),
 * as a real bridge clocks the FIFO only then. 0: it writes in any mode. */
int vusb_board_set_require_syncff(vusb_device* dev, int require);

/* ---- Faults (per device; error 0 clears) ------------------------------------------------- */

/* libusb_open fails with `error` (e.g. ACCESS -3, BUSY -6). */
int vusb_device_fail_open(vusb_device* dev, int error);
/* libusb_claim_interface fails with `error` (e.g. BUSY -6). */
int vusb_device_fail_claim(vusb_device* dev, int error);
/* GET_DESCRIPTOR for string slot `which` (0 = the language table) fails with `error`
 * (PIPE -9, TIMEOUT -7, IO -1). */
int vusb_device_fail_string(vusb_device* dev, int which, int error);
/* Vendor control requests with this bRequest (e.g. 0x0B set bit mode, 0x09 latency, 0x00 reset)
 * fail with `error`; `value` = the wValue to match, or -1 for any. One rule per bRequest. */
int vusb_device_fail_control(vusb_device* dev, uint8_t request, int value, int error);
/* Bulk IN transfers fail with `error` (IO -1, PIPE -9, TIMEOUT -7, ...), with nothing
 * transferred unless vusb_device_set_fault_packets says otherwise: the nth from now (1 = the next
 * one), and `count` consecutive ones (0 = every one from then on). PIPE is a stall: the endpoint
 * stays halted (every transfer answers PIPE) until libusb_clear_halt or vusb_device_clear_faults.
 * TIMEOUT is a device that does not answer: the transfer ends after the caller's timeout. */
int vusb_device_fail_bulk_in(vusb_device* dev, int error, uint64_t nth, uint64_t count);
/* Each bulk IN transfer fails with `error` with this probability, drawn from a seeded generator. */
int vusb_device_fail_bulk_in_random(vusb_device* dev, int error, double probability, uint64_t seed);
/* Where an injected bulk IN fault (IO, PIPE) strikes: after this many packets of its transfer
 * arrived (0, the default: at its start). The transfer then completes with the error and an
 * actual_length that counts the packets before it, as Linux reports what a failed URB moved (one
 * that ends sooner, on a short packet, completes without the fault). A stall halts the endpoint
 * when it strikes: transfers queued behind it fail with PIPE. */
int vusb_device_set_fault_packets(vusb_device* dev, uint32_t packets);
/* Short transfers: each bulk IN transfer ends with one short packet of at most `payload` data
 * bytes (1..509) as soon as data is there, as if the board pulsed send-immediate. 0 = off. */
int vusb_device_set_short_packets(vusb_device* dev, uint32_t payload);
/* Unplug the device when the nth bulk IN transfer from now starts (that transfer gets NO_DEVICE).
 */
int vusb_device_detach_at_transfer(vusb_device* dev, uint64_t nth);
/* Clears every fault above, and the endpoint halts that injected stalls left behind. */
int vusb_device_clear_faults(vusb_device* dev);

/* ---- Observation ------------------------------------------------------------------------- */

/* Counters of one device since vusb_device_new (or the last reset), plus current chip state of
 * interface A. Extend-only: fields are only ever appended; pass sizeof(vusb_counters). */
typedef struct vusb_counters {
    uint64_t opens;         /* successful libusb_open */
    uint64_t open_failures; /* refused opens (faults, unplugged) */
    uint64_t closes;
    uint64_t handles_open; /* opens - closes */
    uint64_t claims;       /* successful claims (repeat claims by the same handle not counted) */
    uint64_t claim_failures;
    uint64_t releases;         /* explicit releases and releases implied by close */
    uint64_t control_requests; /* every control transfer, string reads included */
    uint64_t control_failures;
    uint64_t resets;              /* SIO reset, wValue 0 (every libftdi open sends one) */
    uint64_t purges_host_to_chip; /* wValue 1 */
    uint64_t purges_chip_to_host; /* wValue 2: the IN buffer emptied */
    uint64_t bytes_purged;        /* board bytes discarded by purges and resets */
    uint64_t bulk_in_transfers;
    uint64_t bulk_in_errors;      /* transfers completed with an error */
    uint64_t status_only_packets; /* latency-timer expiries with no data */
    uint64_t short_packets;       /* packets with 1..509 data bytes */
    uint64_t bytes_delivered;     /* board bytes handed to the host (status bytes excluded) */
    uint64_t frames_delivered;    /* frames whose last byte was handed to the host */
    uint64_t board_bytes;   /* bytes the board produced (delivered + buffered + lost + purged) */
    uint64_t bytes_lost;    /* lost to overrun */
    uint64_t bytes_written; /* bulk OUT bytes from the host to the board */
    uint32_t fifo_level;    /* bytes in the IN buffer now */
    uint8_t latency_ms;     /* current latency timer (chip default 16) */
    uint8_t bitmode;        /* current bit mode (wValue >> 8 of the last set bit mode) */
    uint8_t bitmask;
    uint8_t reserved0;
    uint16_t baud_value; /* wValue / wIndex of the last baud-rate request */
    uint16_t baud_index;
    uint32_t reserved1;
    /* USB2_HS timing: bus time since the timing was selected (or the last counter reset), of it
     * the host's real time between calls, and the time a waiting board was held off because the
     * chip's buffer was full. bytes_delivered / bus_ns is the delivered rate. */
    uint64_t bus_ns;
    uint64_t host_gap_ns;
    uint64_t board_wait_ns;
    uint32_t timing; /* enum vusb_timing */
    uint32_t reserved2;
} vusb_counters;

int vusb_device_counters(vusb_device* dev, vusb_counters* out, size_t size);
/* Zeroes the event counters (not the chip state) and the control log. */
int vusb_device_reset_counters(vusb_device* dev);

/* One control transfer as the device saw it. */
typedef struct vusb_control_record {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    int32_t result; /* bytes transferred or libusb error */
} vusb_control_record;

/* Copies up to `max` of the oldest records kept (at most 4096 per device are kept, the first ones)
 * and returns how many were logged in total. `include_standard` = 0 leaves out the GET_DESCRIPTOR
 * requests of string reads. */
size_t vusb_device_control_log(vusb_device* dev, vusb_control_record* out, size_t max,
                               int include_standard);

/* Process-wide: what libftdi (or anyone) holds open right now. Extend-only like vusb_counters. */
typedef struct vusb_bus_stats {
    uint64_t contexts_open;      /* libusb_init - libusb_exit */
    uint64_t handles_open;       /* over all devices */
    uint64_t devices_referenced; /* libusb_device objects alive (lists not freed, unrefs missing) */
    uint64_t transfers_allocated; /* libusb_alloc_transfer - libusb_free_transfer */
    uint64_t devices_attached;
    uint64_t contexts_created; /* total libusb_init calls that succeeded */
} vusb_bus_stats;

int vusb_bus_stats_get(vusb_bus_stats* out, size_t size);
/* Makes the next `count` libusb_init calls fail with `error` (libftdi's ftdi_new returns NULL). */
int vusb_fail_init(int error, uint32_t count);
/* Makes the nth libusb_alloc_transfer call from now (1 = the next) return NULL, as when memory
 * runs out; 0 clears. */
int vusb_fail_alloc_transfer(uint64_t nth);

#ifdef __cplusplus
}
#endif
