#include "host/bridge_log.h"

#include "sim/bridge/bridge_program.h"
#include "sim/usb/receiver.h"

namespace vesk::host {

namespace {

using platform::UrbRecord;

constexpr uint8_t kRegisterReadFlag = 0x80;

// A command the bridge took: an OUT transfer on the command endpoint that completed. A STALLed
// one was not carried out.
bool IsCommand(const UrbRecord& urb) {
    return urb.kind == UrbRecord::Kind::Bulk && urb.endpoint == sim::EP_COMMAND_OUT &&
           !urb.data.empty() && urb.completed && NT_SUCCESS(urb.status);
}

// Commands that queue a reply: an I2C read and the link-speed query. Another thread's write may go
// out between a read and its reply; these may not.
bool TakesReply(const UrbRecord& urb) {
    return urb.data[0] == sim::BRIDGE_OP_I2C_READ ||
           (urb.data[0] == sim::BRIDGE_OP_CONTROL && urb.data.size() == 2 &&
            urb.data[1] == sim::BRIDGE_CONTROL_SPEED);
}

bool IsReplyRead(const UrbRecord& urb) {
    return urb.kind == UrbRecord::Kind::Bulk && urb.endpoint == sim::EP_REPLY_IN;
}

}  // namespace

std::vector<I2cExchange> DecodeI2c(const std::vector<const UrbRecord*>& urbs) {
    std::vector<I2cExchange> exchanges;
    // The read a resynchronisation followed, whose retry is the same read asked again.
    std::optional<size_t> resynced_read;
    for (size_t i = 0; i < urbs.size(); ++i) {
        const UrbRecord& urb = *urbs[i];
        if (!IsCommand(urb)) continue;
        const std::vector<uint8_t>& bytes = urb.data;
        const uint8_t opcode = bytes[0];
        std::optional<size_t> last_read = resynced_read;
        resynced_read.reset();
        if (opcode == sim::BRIDGE_OP_RESYNC) {
            if (!exchanges.empty() && exchanges.back().read && !exchanges.back().reply) {
                resynced_read = exchanges.size() - 1;
            }
        } else if (opcode == sim::BRIDGE_OP_I2C_WRITE && bytes.size() >= 2) {
            exchanges.push_back({urb.submit_ns,
                                 false,
                                 bytes[1],
                                 std::vector<uint8_t>(bytes.begin() + 2, bytes.end()),
                                 0,
                                 {}});
            resynced_read = last_read;  // a write of another thread may come between
        } else if (opcode == sim::BRIDGE_OP_I2C_READ && bytes.size() >= 4) {
            I2cExchange exchange{
                urb.submit_ns,
                true,
                static_cast<uint8_t>(bytes[1] & 0xFE),
                std::vector<uint8_t>(bytes.begin() + 2, bytes.end() - 2),
                static_cast<uint16_t>(bytes[bytes.size() - 2] << 8 | bytes[bytes.size() - 1]),
                {}};
            // Its reply is the next read of the reply endpoint, before any other command that
            // takes one.
            for (size_t j = i + 1; j < urbs.size(); ++j) {
                const UrbRecord& next = *urbs[j];
                if (IsCommand(next) &&
                    (TakesReply(next) || next.data[0] == sim::BRIDGE_OP_RESYNC)) {
                    break;
                }
                if (!IsReplyRead(next)) continue;
                if (next.completed && NT_SUCCESS(next.status) &&
                    next.data.size() == exchange.length) {
                    exchange.reply = next.data;
                }
                break;
            }
            I2cExchange* asked = last_read ? &exchanges[*last_read] : nullptr;
            if (asked != nullptr && asked->address == exchange.address &&
                asked->data == exchange.data && asked->length == exchange.length) {
                asked->reply = exchange.reply;  // the retry answers the read it repeats
            } else {
                exchanges.push_back(std::move(exchange));
            }
        }
    }
    return exchanges;
}

std::vector<RegisterAccess> RegisterAccesses(const std::vector<I2cExchange>& exchanges) {
    std::vector<RegisterAccess> accesses;
    for (const I2cExchange& exchange : exchanges) {
        const std::vector<uint8_t>& d = exchange.data;
        if (!exchange.read && d.size() == 4 && (d[0] & kRegisterReadFlag) == 0) {
            accesses.push_back({exchange.time_ns, false, exchange.address,
                                static_cast<uint16_t>(d[0] << 8 | d[1]),
                                static_cast<uint16_t>(d[2] << 8 | d[3])});
        } else if (exchange.read && d.size() == 2 && (d[0] & kRegisterReadFlag) != 0 &&
                   exchange.length == 2) {
            RegisterAccess access{exchange.time_ns, true, exchange.address,
                                  static_cast<uint16_t>((d[0] & ~kRegisterReadFlag) << 8 | d[1]),
                                  std::nullopt};
            if (exchange.reply) {
                access.value =
                    static_cast<uint16_t>((*exchange.reply)[0] << 8 | (*exchange.reply)[1]);
            }
            accesses.push_back(access);
        }
    }
    return accesses;
}

}  // namespace vesk::host
