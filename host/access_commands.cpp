// `vesk eeprom`, `vesk reg` and `vesk pids`: the receiver's EEPROM and demodulator registers
// through the private property set of the filter, and the PID-filter node.
#include <cstdio>
#include <cstring>

#include "host/commands.h"
#include "host/info.h"
#include "host/tuner_private.h"

namespace vesk::host {

namespace {

// Both MapPids and the list query in RunPids address this node, so what is mapped and what is
// listed afterwards concern the same filter.
constexpr ULONG kPidFilterNode = 2;
// The EEPROM programs a written byte after the write; until it is done it does not answer. The
// driver does not wait for it, so the application does, longer than any such part takes.
constexpr uint64_t kEepromWriteCycleNs = 10'000'000;
// A full line takes 9 characters for offset and colon, 8 spaces and 32 digits, 49 in all, which
// fits the 128-byte buffer in Dump. Check that buffer before widening the line.
constexpr size_t kDumpWidth = 16;

// `digits` is a minimum, filled with zeros: Hex(0x1F, 4) gives 0x001F, while a wider value such as
// 0x12345 is still printed whole.
std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// Only marks the report; the caller has to return by itself. Text and JSON fields stored before
// the call stay in the report beside the error.
void Failed(Report& report, const std::string& what, NTSTATUS status) {
    report.done = false;
    report.error = what + " failed: " + StatusName(status);
    report.json["error"] = report.error;
}

// Lines as `xxd` prints them: offset, bytes in pairs, and the printable ones.
std::string Dump(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t line = 0; line < bytes.size(); line += kDumpWidth) {
        char text[128];
        int used = std::snprintf(text, sizeof(text), "%08zx:", address + line);
        std::string ascii;
        // Runs over the full width even when the bytes end early: blanks stand in for the missing
        // ones, so the printable column of a short last line stays aligned.
        for (size_t i = 0; i < kDumpWidth; ++i) {
            if (i % 2 == 0) text[used++] = ' ';
            if (line + i < bytes.size()) {
                const uint8_t byte = bytes[line + i];
                used += std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used), "%02x",
                                      byte);
                ascii.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
            } else {
                text[used++] = ' ';
                text[used++] = ' ';
            }
        }
        // The blanks are stored without a terminator, so the text has to be closed here before it
        // becomes a string.
        text[used] = '\0';
        out += std::string(text) + "  " + ascii + "\n";
    }
    return out;
}

// The record carries the address in and the byte out. `*value` is assigned even when the request
// fails, so callers must look at the status before using it.
NTSTATUS ReadEepromByte(const Graph& graph, uint32_t address, uint8_t* value) {
    TunerEepromByte record{};
    record.address = address;
    NTSTATUS status = GetPrivate(graph, KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE, &record);
    *value = record.value;
    return status;
}

// Sends one request per byte. The first failure ends the read, and the bytes got until then are
// not reported. A length of 0 sends nothing and gives an empty dump.
Report EepromRead(const Graph& graph, uint32_t address, uint32_t length) {
    Report report;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t value = 0;
        if (NTSTATUS status = ReadEepromByte(graph, address + i, &value); !NT_SUCCESS(status)) {
            Failed(report, "reading EEPROM byte " + Hex(address + i, 4), status);
            return report;
        }
        bytes.push_back(value);
    }
    report.text = Dump(address, bytes);
    report.json["address"] = address;
    report.json["bytes"] = bytes;
    return report;
}

// Works in two passes, first all writes, then all reads. A write that fails ends the command at
// once: the bytes before it have already been sent, and the error names the address where it
// stopped.
Report EepromWrite(const Graph& graph, Session& session, uint32_t address,
                   const std::vector<uint32_t>& values) {
    Report report;
    for (size_t i = 0; i < values.size(); ++i) {
        TunerEepromByte record{};
        record.address = address + static_cast<uint32_t>(i);
        // Cut to 8 bits here but compared whole after the read-back, so 0x1FF is sent as 0xFF and
        // then counts as differing.
        record.value = static_cast<uint8_t>(values[i]);
        NTSTATUS status = SetPrivate(graph, KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE, record);
        if (!NT_SUCCESS(status)) {
            Failed(report, "writing EEPROM byte " + Hex(record.address, 4), status);
            return report;
        }
        // Also needed after the last byte, because the read-back follows directly. Sixteen bytes
        // pause for 160 ms in total.
        session.Pause(kEepromWriteCycleNs);
    }
    // The driver reports no failed write, so each byte is read back.
    std::vector<uint8_t> read;
    std::vector<uint32_t> differing;
    for (size_t i = 0; i < values.size(); ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        uint8_t value = 0;
        if (NTSTATUS status = ReadEepromByte(graph, at, &value); !NT_SUCCESS(status)) {
            Failed(report, "reading back EEPROM byte " + Hex(at, 4), status);
            return report;
        }
        read.push_back(value);
        if (value != values[i]) differing.push_back(at);
    }
    // Built before the comparison is judged, so the dump is there to look at even when a byte
    // differs. The error names only the first such address.
    report.text = "wrote " + std::to_string(values.size()) + " byte" +
                  (values.size() == 1 ? "" : "s") + " from " + Hex(address, 4) + "; read back:\n" +
                  Dump(address, read);
    report.json["address"] = address;
    report.json["written"] = values;
    report.json["read_back"] = read;
    if (!differing.empty()) {
        report.done = false;
        report.error =
            "EEPROM byte " + Hex(differing.front(), 4) + " did not keep the value written";
        report.json["error"] = report.error;
    }
    return report;
}

// The PIDs in a list answer: a count, then the PIDs.
std::vector<uint32_t> ListedPids(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> pids;
    if (bytes.size() < sizeof(ULONG)) return pids;
    ULONG count = 0;
    std::memcpy(&count, bytes.data(), sizeof(count));
    // The count is not relied on beyond the bytes present: a count of 3 in a 12-byte answer gives
    // two PIDs, since the third would end at byte 16.
    for (size_t i = 0; i < count && sizeof(ULONG) * (i + 2) <= bytes.size(); ++i) {
        ULONG pid = 0;
        std::memcpy(&pid, bytes.data() + sizeof(ULONG) * (i + 1), sizeof(pid));
        pids.push_back(pid);
    }
    return pids;
}

}  // namespace

// Operands are the address, then a length for "read" or the byte values for any other action. A
// missing address or length makes at() throw.
Report RunEeprom(const Graph& graph, Session& session, const Options& options) {
    const uint32_t address = options.operands.at(0);
    if (options.action == "read") return EepromRead(graph, address, options.operands.at(1));
    return EepromWrite(graph, session, address,
                       {options.operands.begin() + 1, options.operands.end()});
}

Report RunReg(const Graph& graph, const Options& options) {
    Report report;
    const bool read = options.action == "read";
    TunerDemodRegister record{};
    record.reg = options.operands.at(0);
    // Only the low 16 bits are kept, and the report shows this cut value: 0x12345 is sent and
    // reported as 0x2345.
    if (!read) record.value = static_cast<uint16_t>(options.operands.at(1));
    const NTSTATUS status = read
                                ? GetPrivate(graph, KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER, &record)
                                : SetPrivate(graph, KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER, record);
    report.json["register"] = record.reg;
    if (!NT_SUCCESS(status)) {
        Failed(report, (read ? "reading register " : "writing register ") + Hex(record.reg, 4),
               status);
        return report;
    }
    // After a read this is the value the driver filled in; after a write it is the value sent,
    // which is not read back.
    report.text = Hex(record.reg, 4) + (read ? " = " : " <- ") + Hex(record.value, 4) + "\n";
    report.json[read ? "value" : "written"] = record.value;
    return report;
}

NTSTATUS MapPids(const Graph& graph, const std::vector<uint32_t>& pids, bool map) {
    // BDA_PID_MAP: the content, the count, the PIDs; BDA_PID_UNMAP: the count, the PIDs.
    std::vector<ULONG> request;
    // Mapping 256 and 257 sends four ULONGs, the content, 2, 256, 257; unmapping them sends three,
    // starting at the 2.
    if (map) request.push_back(MEDIA_TRANSPORT_PACKET);
    request.push_back(static_cast<ULONG>(pids.size()));
    request.insert(request.end(), pids.begin(), pids.end());
    return graph.Set(KSPROPSETID_BdaPIDFilter,
                     map ? KSPROPERTY_BDA_PIDFILTER_MAP_PIDS : KSPROPERTY_BDA_PIDFILTER_UNMAP_PIDS,
                     Graph::Node(kPidFilterNode), request.data(),
                     static_cast<ULONG>(request.size() * sizeof(ULONG)));
}

// A successful map or unmap goes on to the listing, so its report also shows the resulting state.
// Any other action only lists.
Report RunPids(const Graph& graph, const Options& options) {
    Report report;
    const std::vector<uint32_t>& pids = options.operands;
    if (options.action == "map" || options.action == "unmap") {
        const bool map = options.action == "map";
        NTSTATUS status = MapPids(graph, pids, map);
        report.json[options.action] = pids;
        if (!NT_SUCCESS(status)) {
            Failed(report, (map ? "mapping" : "unmapping") + std::string(" the PIDs"), status);
            return report;
        }
        report.text = (map ? "mapped" : "unmapped");
        for (uint32_t pid : pids) report.text += " " + std::to_string(pid);
        report.text += "\n";
    }
    std::vector<uint8_t> bytes;
    NTSTATUS status = graph.GetSized(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_LIST_PIDS,
                                     Graph::Node(kPidFilterNode), {}, &bytes);
    if (!NT_SUCCESS(status)) {
        Failed(report, "listing the PIDs", status);
        return report;
    }
    TunerDeviceStatus device{};
    status = GetPrivate(graph, KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS, &device);
    if (!NT_SUCCESS(status)) {
        Failed(report, "reading the device status", status);
        return report;
    }
    const std::vector<uint32_t> listed = ListedPids(bytes);
    // An empty answer and an answer with a count of 0 are worded differently in the text, but both
    // give an empty "mapped" list in the JSON.
    if (bytes.empty()) {
        report.text += "mapped: the PID-filter node lists none\n";
    } else {
        report.text += "mapped:";
        for (uint32_t pid : listed) report.text += " " + std::to_string(pid);
        report.text += listed.empty() ? " none\n" : "\n";
    }
    report.text += std::string("hardware PID filter: ") +
                   (device.pid_filter_enabled != 0 ? "on" : "off") + " at the next run\n";
    report.json["mapped"] = listed;
    report.json["pid_filter_enabled"] = device.pid_filter_enabled != 0;
    return report;
}

}  // namespace vesk::host
