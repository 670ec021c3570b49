// The kernel's run-time library for drivers: memory moves and fills, counted strings, and the
// bounded formatter of ntstrsafe.h.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ntddk.h"
#include "ntstrsafe.h"
#include "platform/registry/unicode_text.h"

namespace {

constexpr NTSTATUS STATUS_NO_MEMORY = (NTSTATUS)0xC0000017;

// Converted strings handed to drivers; RtlFreeUnicodeString releases them.
constexpr ULONG kStringTag = MakePoolTag("RtlS");

// Counted strings hold at most this many bytes (an even number for UTF-16).
constexpr size_t kMaxUnicodeBytes = 0xFFFE;
constexpr size_t kMaxAnsiBytes = 0xFFFF;
// ntstrsafe's limit on a destination, in characters.
constexpr size_t kStrSafeMaxChars = 2147483647;

// The system's ANSI code page is Windows-1252: Latin-1 except for 0x80 to 0x9F. Bytes the code
// page leaves undefined map to the control character of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

char16_t AnsiToUnicode(unsigned char c) {
    return c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
}

}  // namespace

void RtlZeroMemory(PVOID destination, SIZE_T length) {
    if (length != 0) std::memset(destination, 0, length);
}

void RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) {
    if (length != 0) std::memset(destination, fill, length);
}

void RtlCopyMemory(PVOID destination, const void* source, SIZE_T length) {
    if (length != 0) std::memcpy(destination, source, length);
}

void RtlMoveMemory(PVOID destination, const void* source, SIZE_T length) {
    if (length != 0) std::memmove(destination, source, length);
}

SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length) {
    const auto* a = static_cast<const UCHAR*>(source1);
    const auto* b = static_cast<const UCHAR*>(source2);
    SIZE_T same = 0;
    while (same < length && a[same] == b[same]) ++same;
    return same;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    destination->Buffer = const_cast<PWSTR>(source);
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    // A longer text is cut to what a counted string can hold, zero included.
    size_t bytes = std::char_traits<char16_t>::length(source) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeBytes - sizeof(WCHAR)) bytes = kMaxUnicodeBytes - sizeof(WCHAR);
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    destination->Buffer = const_cast<PCHAR>(source);
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    size_t bytes = std::strlen(source);
    if (bytes > kMaxAnsiBytes - 1) bytes = kMaxAnsiBytes - 1;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + 1);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source,
                                      BOOLEAN allocate) {
    if (destination == nullptr || source == nullptr ||
        (source->Length != 0 && source->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    // One UTF-16 unit per byte, and room for a terminating zero.
    const size_t bytes = (static_cast<size_t>(source->Length) + 1) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeBytes) return STATUS_INVALID_PARAMETER;
    if (allocate) {
        destination->Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
        if (destination->Buffer == nullptr) return STATUS_NO_MEMORY;
        destination->MaximumLength = static_cast<USHORT>(bytes);
    } else if (destination->Buffer == nullptr || destination->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < source->Length; ++i) {
        destination->Buffer[i] = AnsiToUnicode(static_cast<unsigned char>(source->Buffer[i]));
    }
    destination->Buffer[source->Length] = 0;
    destination->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
    if (string == nullptr) return;
    if (string->Buffer != nullptr) ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
    if (a->Length != b->Length) return FALSE;
    const std::u16string_view left(a->Buffer, a->Length / sizeof(WCHAR));
    const std::u16string_view right(b->Buffer, b->Length / sizeof(WCHAR));
    if (case_insensitive) return platform::EqualsIgnoringCase(left, right) ? TRUE : FALSE;
    return left == right ? TRUE : FALSE;
}

NTSTATUS RtlStringCbPrintfA(PSTR destination, SIZE_T destination_size, PCSTR format, ...) {
    if (destination_size == 0 || destination_size > kStrSafeMaxChars) {
        return STATUS_INVALID_PARAMETER;
    }
    if (destination == nullptr || format == nullptr) return STATUS_INVALID_PARAMETER;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(destination, destination_size, format, arguments);
    va_end(arguments);
    if (written < 0) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // vsnprintf has cut the text and terminated it when it did not fit.
    return static_cast<SIZE_T>(written) >= destination_size ? STATUS_BUFFER_OVERFLOW
                                                            : STATUS_SUCCESS;
}
