// Filter factories: the create names below a device, the device interfaces they publish, and the
// automation table the factory's filters answer with.
//
// Factories are made and freed by the device's PnP routines (Start makes them, removal frees
// them) at PASSIVE_LEVEL; the device's list changes only there. Creates read the list under the
// device's spin lock.
#include <string>

#include "ks.h"
#include "platform/ks/class_properties.h"
#include "platform/ks/ks_internal.h"
#include "platform/registry/device_interfaces.h"

namespace {

// Builds a factory record in steps (name, merged table, registered interfaces) and links it into
// the device's list only when each step has succeeded. The record's bag owns the name, the link
// array and the merged tables, so one free path serves both a failed creation and removal. Two
// flags decide what is visible: the device's accepting flag, raised by start and dropped by stop,
// and the factory's own links_enabled, which survives a stop. KsInitializeDevice must run before a
// factory can be made, and KsReleaseDevice before the device object is deleted.
constexpr ULONG kFactoryTag = MakePoolTag("KsFf");
constexpr ULONG kNameTag = MakePoolTag("KsNm");

platform::KsDeviceExtension* ExtensionOf(PDEVICE_OBJECT fdo) {
    return static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension);
}

// The table a factory's filters answer with: the class's own sets first, then the BDA library's,
// then the descriptor's.
NTSTATUS BuildFilterTable(platform::KsFactoryRecord* record) {
    const KSFILTER_DESCRIPTOR* descriptor = record->factory.FilterDescriptor;
    PKSAUTOMATION_TABLE minidriver = nullptr;
    // KsMergeAutomationTables lets its second table win on a shared item, so the merge order sets
    // the precedence. A property present in the descriptor, class_automation and the class table
    // keeps class_automation's item here and ends with the class table's after the next merge. A
    // null class_automation merges as an empty table.
    NTSTATUS status = KsMergeAutomationTables(&minidriver, descriptor->AutomationTable,
                                              record->class_automation, &record->bag);
    if (!NT_SUCCESS(status)) return status;
    PKSAUTOMATION_TABLE table = nullptr;
    status = KsMergeAutomationTables(
        &table, minidriver, platform::KsClassFilterTable(descriptor->ComponentId != nullptr),
        &record->bag);
    if (!NT_SUCCESS(status)) return status;
    // Stored only after both merges succeed, so a failed rebuild leaves the previous table in
    // force. A replaced table stays in the bag until the factory is freed, and pointers to it
    // remain valid until then.
    record->filter_table = table;
    return STATUS_SUCCESS;
}

// Enables or disables the factory's interfaces. An interface already in the state asked for is
// no failure.
void ApplyInterfaceState(platform::KsFactoryRecord* record, bool enable) {
    for (ULONG i = 0; i < record->link_count; ++i) {
        // RegisterInterfaces zeroes the array before filling it, so a null Buffer marks a slot
        // that holds no link.
        if (record->links[i].Buffer == nullptr) continue;
        // The state is a registry value: setting it can fail only for a link that was never
        // registered, which these were.
        (void)IoSetDeviceInterfaceState(&record->links[i], enable ? TRUE : FALSE);
    }
}

// Accepts a record from any stage of creation, but it must not be on the device's list. The order
// matters: the link strings go first because the array holding them is in the bag, and the record
// goes last because the bag's list head is inside it.
void FreeFactory(platform::KsFactoryRecord* record) {
    for (ULONG i = 0; record->links != nullptr && i < record->link_count; ++i) {
        RtlFreeUnicodeString(&record->links[i]);
    }
    platform::KsBagFree(&record->bag);
    ExFreePoolWithTag(record, kFactoryTag);
}

NTSTATUS RegisterInterfaces(platform::KsFactoryRecord* record, PDEVICE_OBJECT pdo) {
    const KSFILTER_DESCRIPTOR* descriptor = record->factory.FilterDescriptor;
    // A factory without categories is valid: links stays null, link_count stays 0, and it can be
    // reached only by its reference name.
    if (descriptor->CategoriesCount == 0) return STATUS_SUCCESS;
    if (descriptor->Categories == nullptr) return STATUS_INVALID_PARAMETER;
    record->links = static_cast<UNICODE_STRING*>(platform::KsBagAllocate(
        &record->bag, descriptor->CategoriesCount * sizeof(UNICODE_STRING), kNameTag));
    if (record->links == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(record->links, descriptor->CategoriesCount * sizeof(UNICODE_STRING));
    // The count is set once the array is zeroed and before the first registration. If the second
    // of three categories fails, FreeFactory still walks all three slots, freeing the first string
    // and finding the third empty.
    record->link_count = descriptor->CategoriesCount;
    for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
        // Registering only yields the link name; ApplyInterfaceState enables it later. The
        // reference string becomes part of the link, so CopyReference has to run first.
        NTSTATUS status = IoRegisterDeviceInterface(pdo, &descriptor->Categories[i],
                                                    &record->reference, &record->links[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// An explicit string wins over the descriptor's ReferenceGuid; with neither, the reference is
// empty and matches only an empty name. The text is copied into the bag, so the caller's string
// need not outlive the call.
NTSTATUS CopyReference(platform::KsFactoryRecord* record, const KSFILTER_DESCRIPTOR* descriptor,
                       PWSTR reference_string) {
    std::u16string text;
    if (reference_string != nullptr) {
        text = reinterpret_cast<const char16_t*>(reference_string);
    } else if (descriptor->ReferenceGuid != nullptr) {
        text = platform::GuidText(*descriptor->ReferenceGuid);
    }
    const SIZE_T bytes = text.size() * sizeof(WCHAR);
    // UNICODE_STRING keeps its lengths in a USHORT. The largest text allowed is 0xFFFC bytes, or
    // 32766 characters; with the terminator, MaximumLength is then 0xFFFE, which still fits.
    if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;
    auto* buffer =
        static_cast<PWSTR>(platform::KsBagAllocate(&record->bag, bytes + sizeof(WCHAR), kNameTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, text.data(), bytes);
    buffer[text.size()] = 0;
    record->reference.Buffer = buffer;
    record->reference.Length = static_cast<USHORT>(bytes);
    record->reference.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace

platform::KsFactoryRecord* platform::KsFactoryRecordOf(PKSFILTERFACTORY factory) {
    return CONTAINING_RECORD(factory, KsFactoryRecord, factory);
}

// Runs before the minidriver's Add, which may already use the bag or create factories. The header
// points back to its own extension so that code given only a KSDEVICE can find it. Creates stay
// refused until KsDeviceStarted.
void platform::KsInitializeDevice(KsDeviceExtension* extension) {
    extension->header.type = KsObjectType::Device;
    extension->header.device = extension;
    KsBagInitialize(&extension->bag);
    extension->device.Bag = &extension->bag;
    InitializeListHead(&extension->factories);
    KeInitializeSpinLock(&extension->lock);
    extension->accepting = 0;
}

void platform::KsDeviceStarted(KsDeviceExtension* extension) {
    for (PLIST_ENTRY entry = extension->factories.Flink; entry != &extension->factories;
         entry = entry->Flink) {
        KsFactoryRecord* record = CONTAINING_RECORD(entry, KsFactoryRecord, link);
        // A factory whose interfaces were switched off before the start finished stays hidden.
        if (record->links_enabled) ApplyInterfaceState(record, true);
    }
    InterlockedExchange(&extension->accepting, 1);
}

// Safe to repeat: removal gets here from the PnP routine and again through KsReleaseDevice, and
// disabling a disabled interface does nothing. links_enabled is left alone, so a later start
// publishes the same factories again.
void platform::KsDeviceStopping(KsDeviceExtension* extension) {
    InterlockedExchange(&extension->accepting, 0);
    for (PLIST_ENTRY entry = extension->factories.Flink; entry != &extension->factories;
         entry = entry->Flink) {
        ApplyInterfaceState(CONTAINING_RECORD(entry, KsFactoryRecord, link), false);
    }
}

void platform::KsReleaseDevice(KsDeviceExtension* extension) {
    // Interfaces are withdrawn while the factories still hold the link names needed to do it.
    KsDeviceStopping(extension);
    while (!IsListEmpty(&extension->factories)) {
        PLIST_ENTRY entry = RemoveHeadList(&extension->factories);
        FreeFactory(CONTAINING_RECORD(entry, KsFactoryRecord, link));
    }
    KsBagFree(&extension->bag);
    extension->device.Context = nullptr;
}

// Ignores case and returns the earliest created match, or null. The result carries no reference:
// it is valid until KsReleaseDevice frees the factories.
platform::KsFactoryRecord* platform::KsFindFactory(KsDeviceExtension* extension,
                                                   PCUNICODE_STRING name) {
    KsFactoryRecord* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&extension->lock, &irql);
    for (PLIST_ENTRY entry = extension->factories.Flink; entry != &extension->factories;
         entry = entry->Flink) {
        KsFactoryRecord* record = CONTAINING_RECORD(entry, KsFactoryRecord, link);
        if (RtlEqualUnicodeString(&record->reference, name, TRUE)) {
            found = record;
            break;
        }
    }
    KeReleaseSpinLock(&extension->lock, irql);
    return found;
}

NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT device_object, const KSFILTER_DESCRIPTOR* descriptor,
                               PWSTR reference_string, PVOID, ULONG, PFNKSFILTERFACTORYPOWER,
                               PFNKSFILTERFACTORYPOWER, PKSFILTERFACTORY* filter_factory) {
    if (filter_factory != nullptr) *filter_factory = nullptr;
    if (device_object == nullptr || descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    platform::KsDeviceExtension* extension = ExtensionOf(device_object);
    if (extension->header.type != platform::KsObjectType::Device) return STATUS_INVALID_PARAMETER;
    // Nonpaged, as is the bag's memory, because KsFindFactory reads records and names while
    // holding a spin lock.
    auto* record = static_cast<platform::KsFactoryRecord*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(platform::KsFactoryRecord), kFactoryTag));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing gives FreeFactory a null links and a zero count if an early step fails. The bag is
    // initialized afterwards, since a zeroed list head is not an empty list.
    RtlZeroMemory(record, sizeof(*record));
    record->header.type = platform::KsObjectType::Factory;
    record->header.device = extension;
    platform::KsBagInitialize(&record->bag);
    // Kept by pointer and read again at each table rebuild, so the descriptor must outlive the
    // factory.
    record->factory.FilterDescriptor = descriptor;
    record->factory.Bag = &record->bag;
    record->links_enabled = TRUE;

    NTSTATUS status = CopyReference(record, descriptor, reference_string);
    if (NT_SUCCESS(status)) status = BuildFilterTable(record);
    if (NT_SUCCESS(status))
        status = RegisterInterfaces(record, extension->device.PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        FreeFactory(record);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->lock, &irql);
    InsertTailList(&extension->factories, &record->link);
    KeReleaseSpinLock(&extension->lock, irql);
    // A factory made while the device runs is published at once; one made in Start when the
    // device's start has succeeded.
    if (platform::KsDeviceAccepting(extension)) ApplyInterfaceState(record, true);
    if (filter_factory != nullptr) *filter_factory = &record->factory;
    return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY filter_factory,
                                        const KSFILTER_DESCRIPTOR* filter_descriptor) {
    if (filter_factory == nullptr) return STATUS_INVALID_PARAMETER;
    // What a graph would read from the cache it reads here from the filter itself (the pin and
    // topology properties answer before any pin exists): nothing is written.
    (void)filter_descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY filter_factory, BOOLEAN new_state) {
    if (filter_factory == nullptr) return STATUS_INVALID_PARAMETER;
    platform::KsFactoryRecord* record = platform::KsFactoryRecordOf(filter_factory);
    record->links_enabled = new_state;
    // Disabling takes effect at once. Enabling on a device that is not accepting is only
    // remembered, and KsDeviceStarted applies it.
    if (platform::KsDeviceAccepting(record->header.device) || !new_state)
        ApplyInterfaceState(record, new_state);
    return STATUS_SUCCESS;
}

PKSFILTERFACTORY KsDeviceGetFirstChildFilterFactory(PKSDEVICE device) {
    if (device == nullptr) return nullptr;
    platform::KsDeviceExtension* extension = platform::KsHeaderOf(device)->device;
    if (IsListEmpty(&extension->factories)) return nullptr;
    // Factories are appended at the tail, so the head is the oldest one.
    return &CONTAINING_RECORD(extension->factories.Flink, platform::KsFactoryRecord, link)->factory;
}

// Replaces the library's table and rebuilds the filter table; null removes the library's sets. The
// pointer is kept for later rebuilds, so the table must stay valid as long as it is set. On
// failure both the old pointer and the old merged table remain.
NTSTATUS platform::KsFilterFactorySetClassAutomation(PKSFILTERFACTORY factory,
                                                     const KSAUTOMATION_TABLE* table) {
    if (factory == nullptr) return STATUS_INVALID_PARAMETER;
    KsFactoryRecord* record = KsFactoryRecordOf(factory);
    const KSAUTOMATION_TABLE* before = record->class_automation;
    record->class_automation = table;
    NTSTATUS status = BuildFilterTable(record);
    if (!NT_SUCCESS(status)) record->class_automation = before;
    return status;
}

// Returns the library's table as it was set, not the merged one, and null if none was set.
const KSAUTOMATION_TABLE* platform::KsFilterFactoryGetClassAutomation(PKSFILTERFACTORY factory) {
    return factory == nullptr ? nullptr : KsFactoryRecordOf(factory)->class_automation;
}
