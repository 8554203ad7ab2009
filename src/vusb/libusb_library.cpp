// The libusb-1.0 stand-in, library-wide part: contexts, options, errors, version, capabilities.
#include <cstdarg>
#include <cstring>
#include <new>

#include "libusb_common.hpp"

using vusb::Bus;

namespace vusb {
namespace {

// The context used for a null ctx. It is read in resolve and replaced in init and exit, always
// under default_context_mutex.
libusb_context* default_context = nullptr;
std::mutex default_context_mutex;

}  // namespace

// An explicit context is returned without taking the lock.
libusb_context* resolve(libusb_context* ctx) {
    if (ctx != nullptr)
        return ctx;
    std::lock_guard lock(default_context_mutex);
    return default_context;
}

// Translates the synchronous error codes into transfer statuses. Any code not listed, such as IO
// or BUSY, becomes LIBUSB_TRANSFER_ERROR, and CANCELLED is never produced here.
libusb_transfer_status status_of(int error) {
    switch (error) {
        case 0:
            return LIBUSB_TRANSFER_COMPLETED;
        case LIBUSB_ERROR_TIMEOUT:
            return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_PIPE:
            return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_NO_DEVICE:
            return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_OVERFLOW:
            return LIBUSB_TRANSFER_OVERFLOW;
        default:
            return LIBUSB_TRANSFER_ERROR;
    }
}

}  // namespace vusb

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    // An injected init failure is taken before anything is allocated or counted.
    if (const int e = Bus::get().take_init_failure(); e != 0)
        return e;
    auto* c = new (std::nothrow) libusb_context();
    if (c == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    // Every new context is registered and counted first, before it is known whether it becomes the
    // default.
    Bus::get().add_context(c);
    ++Bus::get().contexts_open;
    ++Bus::get().contexts_created;
    if (ctx != nullptr) {
        *ctx = c;
    } else {
        std::lock_guard lock(vusb::default_context_mutex);
        // Only the first libusb_init(NULL) installs a default. A later one undoes its registration
        // and open count but keeps contexts_created, and returns 0. So two calls leave
        // contexts_created at 2 and contexts_open at 1.
        if (vusb::default_context == nullptr) {
            vusb::default_context = c;
        } else {
            Bus::get().remove_context(c);
            --Bus::get().contexts_open;
            delete c;
        }
    }
    return 0;
}

int LIBUSB_CALL libusb_init_context(libusb_context** ctx, const struct libusb_init_option[],
                                    int num_options) {
    // The options themselves are ignored; only a negative count is refused.
    if (num_options < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    return libusb_init(ctx);
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    // The default is taken and cleared under its mutex, so a second libusb_exit(NULL) returns
    // early and a later libusb_init(NULL) creates a new one.
    if (ctx == nullptr) {
        std::lock_guard lock(vusb::default_context_mutex);
        ctx = vusb::default_context;
        vusb::default_context = nullptr;
    }
    if (ctx == nullptr)
        return;
    Bus::get().remove_context(ctx);
    --Bus::get().contexts_open;
    // Pending hotplug events each hold a device reference, released before the context is deleted.
    for (auto& e : ctx->hotplug_pending)
        libusb_unref_device(e.udev);
    delete ctx;
}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option option, ...) {
    // The variadic arguments are never read; the accepted options have no effect.
    switch (option) {
        case LIBUSB_OPTION_LOG_LEVEL:
        case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
        case LIBUSB_OPTION_LOG_CB:
            return LIBUSB_SUCCESS;
        case LIBUSB_OPTION_USE_USBDK:  // Windows only
            return LIBUSB_ERROR_NOT_SUPPORTED;
        default:
            return LIBUSB_ERROR_INVALID_PARAM;
    }
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

// The names and English sentences of libusb 1.0.30 (libusb/strerror.c, libusb/core.c); a test
// compares them with the installed libusb's.
const char* LIBUSB_CALL libusb_error_name(int error_code) {
    // The transfer statuses are positive and the error codes negative, so one switch names both; 0
    // is shared by success and a completed transfer.
    switch (error_code) {
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        case LIBUSB_TRANSFER_ERROR:
            return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT:
            return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED:
            return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL:
            return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE:
            return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW:
            return "LIBUSB_TRANSFER_OVERFLOW";
        case 0:
            return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        default:
            return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int errcode) {
    static const char* const english[] = {
        "Success",
        "Input/Output Error",
        "Invalid parameter",
        "Access denied (insufficient permissions)",
        "No such device (it may have been disconnected)",
        "Entity not found",
        "Resource busy",
        "Operation timed out",
        "Overflow",
        "Pipe error",
        "System call interrupted (perhaps due to signal)",
        "Insufficient memory",
        "Operation not supported or unimplemented on this platform",
        "Other error",
    };
    constexpr int count = sizeof(english) / sizeof(english[0]);
    // Error codes -1 to -12 index entries 1 to 12 in order, so -4 gives "No such device".
    // LIBUSB_ERROR_OTHER is -99 and, like any positive code, falls outside the table and takes the
    // last entry.
    int index = -errcode;
    if (index < 0 || index >= count)
        index = count - 1;  // anything unknown is "Other error", as libusb answers
    return english[index];
}

// Only English texts are carried: other locales are refused as libusb refuses one it lacks.
int LIBUSB_CALL libusb_setlocale(const char* locale) {
    // The length check comes before locale[2] is read. The third character must end the string or
    // be a separator, so "en_US" succeeds, "de" is NOT_FOUND and "eng" is INVALID_PARAM.
    if (locale == nullptr || std::strlen(locale) < 2 ||
        (locale[2] != '\0' && locale[2] != '-' && locale[2] != '_' && locale[2] != '.')) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const bool english =
        (locale[0] == 'e' || locale[0] == 'E') && (locale[1] == 'n' || locale[1] == 'N');
    return english ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
    // Major 1, minor 0, micro 30 and nano 0; the rc and describe strings mark this library as the
    // virtual bus.
    static const libusb_version version{1, 0, 30, 0, "-vusb", "virtual USB bus"};
    return &version;
}

// As libusb answers on Linux: the two backend capabilities come back as libusb's internal flag
// values (0x10000 HID access, 0x20000 kernel-driver detach), not as 1.
int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    switch (capability) {
        case LIBUSB_CAP_HAS_CAPABILITY:
        case LIBUSB_CAP_HAS_HOTPLUG:
            return 1;
        case LIBUSB_CAP_HAS_HID_ACCESS:
            return 0x10000;
        case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
            return 0x20000;
        // Every other capability, including values libusb does not define, reports 0.
        default:
            return 0;
    }
}

}  // extern "C"
