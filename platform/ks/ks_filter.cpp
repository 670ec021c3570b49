// Filters and pins: created by IRP_MJ_CREATE on the device (a factory's reference string makes a
// filter; the pin-create name below a filter's file makes a pin), answered by IRP_MJ_DEVICE_CONTROL
// through their automation tables under the filter's control mutex, and gone at IRP_MJ_CLOSE.
//
// A filter's record lives as long as its file or any of its pins: each holds a reference. Its
// Close dispatch runs when the last one goes (normally the filter's own close: the I/O manager
// keeps a filter's file until its pins are closed).
#include "ks.h"
#include "platform/ks/automation.h"
#include "platform/ks/ks_internal.h"

namespace {

constexpr ULONG kFilterTag = MakePoolTag("KsFi");
constexpr ULONG kPinTag = MakePoolTag("KsPi");
constexpr ULONG kCountTag = MakePoolTag("KsPc");
constexpr ULONG kFormatTag = MakePoolTag("KsFm");

// "{146F1A80-4791-11D0-A5D6-28DB04C10000}": the pin-create name, 38 characters.
constexpr WCHAR kPinName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
constexpr USHORT kPinNameChars = RTL_NUMBER_OF(kPinName) - 1;

using platform::KsFilterRecord;
using platform::KsObjectHeader;
using platform::KsObjectType;
using platform::KsPinRecord;

NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

KsObjectHeader* HeaderOfFile(PFILE_OBJECT file) {
    return file == nullptr ? nullptr : static_cast<KsObjectHeader*>(file->FsContext);
}

KsFilterRecord* FilterRecordOf(PKSFILTER filter) {
    return CONTAINING_RECORD(filter, KsFilterRecord, filter);
}

KsPinRecord* PinRecordOf(PKSPIN pin) {
    return CONTAINING_RECORD(pin, KsPinRecord, pin);
}

platform::KsNodes NodesOf(const KSFILTER_DESCRIPTOR* descriptor) {
    return platform::KsNodes{descriptor->NodeDescriptors, descriptor->NodeDescriptorsCount,
                             descriptor->NodeDescriptorSize};
}

// A zeroed record of a class object with its header filled in and its bag empty.
template <typename Record>
Record* NewRecord(ULONG tag, KsObjectType type, platform::KsDeviceExtension* device) {
    auto* record = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Record), tag));
    if (record == nullptr) return nullptr;
    RtlZeroMemory(record, sizeof(*record));
    record->header.type = type;
    record->header.device = device;
    platform::KsBagInitialize(&record->bag);
    return record;
}

void FreeFilter(KsFilterRecord* record) {
    platform::KsBagFree(&record->bag);
    if (record->pin_counts != nullptr) ExFreePoolWithTag(record->pin_counts, kCountTag);
    ExFreePoolWithTag(record, kFilterTag);
}

// Drops one reference; the last calls the filter's Close (with the IRP that dropped it) and frees
// the record.
void ReleaseFilter(KsFilterRecord* record, PIRP irp) {
    if (InterlockedDecrement(&record->references) != 0) return;
    const KSFILTER_DISPATCH* dispatch = record->filter.Descriptor->Dispatch;
    // A filter's close cannot be refused: what its Close returns is not looked at.
    if (dispatch != nullptr && dispatch->Close != nullptr)
        (void)dispatch->Close(&record->filter, irp);
    FreeFilter(record);
}

// ---------------------------------------------------------------------------------------------
// Creation

NTSTATUS CreateFilter(platform::KsFactoryRecord* factory, PFILE_OBJECT file, PIRP irp) {
    const KSFILTER_DESCRIPTOR* descriptor = factory->factory.FilterDescriptor;
    auto* record =
        NewRecord<KsFilterRecord>(kFilterTag, KsObjectType::Filter, factory->header.device);
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->filter.Descriptor = descriptor;
    record->filter.Bag = &record->bag;
    record->factory = factory;
    record->table = factory->filter_table;
    KeInitializeMutex(&record->control, 0);
    record->references = 1;
    if (descriptor->PinDescriptorsCount != 0) {
        const SIZE_T bytes = descriptor->PinDescriptorsCount * sizeof(ULONG);
        record->pin_counts =
            static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kCountTag));
        if (record->pin_counts == nullptr) {
            FreeFilter(record);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(record->pin_counts, bytes);
    }
    file->FsContext = &record->header;
    NTSTATUS status = STATUS_SUCCESS;
    if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Create != nullptr)
        status = descriptor->Dispatch->Create(&record->filter, irp);
    if (!NT_SUCCESS(status)) {
        file->FsContext = nullptr;
        FreeFilter(record);
    }
    return status;
}

// The format must also carry all that the range describes (a transport format its transport
// information): the pin's code reads the connection format as its range lays it out.
bool FormatMatches(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format) {
    for (ULONG i = 0; pin.DataRanges != nullptr && i < pin.DataRangesCount; ++i) {
        const KSDATARANGE& range = *pin.DataRanges[i];
        if (format.FormatSize >= range.FormatSize && platform::KsFormatsMatch(range, format))
            return true;
    }
    return false;
}

// The interface (or medium) asked for is one of the pin factory's, or its standard one when it
// names none.
bool IdentifierMatches(const KSIDENTIFIER* list, ULONG count, const GUID& standard,
                       const KSIDENTIFIER& wanted) {
    if (list == nullptr || count == 0) return IsEqualGUID(wanted.Set, standard) && wanted.Id == 0;
    for (ULONG i = 0; i < count; ++i) {
        if (IsEqualGUID(list[i].Set, wanted.Set) && list[i].Id == wanted.Id) return true;
    }
    return false;
}

// The pin-create parameters that follow the name (and its backslash): a KSPIN_CONNECT and a
// KSDATAFORMAT with whatever its FormatSize covers.
NTSTATUS ParsePinCreate(const UNICODE_STRING& name, KSPIN_CONNECT* connect, const UCHAR** format,
                        ULONG* format_size) {
    const SIZE_T name_bytes = kPinNameChars * sizeof(WCHAR);
    if (name.Buffer == nullptr || name.Length < name_bytes) return STATUS_OBJECT_NAME_NOT_FOUND;
    const WCHAR* text = name.Buffer;
    if (text[0] == u'\\') ++text;  // a name may come with the separator in front
    const SIZE_T skipped = (text - name.Buffer) * sizeof(WCHAR);
    if (name.Length < skipped + name_bytes) return STATUS_OBJECT_NAME_NOT_FOUND;
    UNICODE_STRING given{static_cast<USHORT>(name_bytes), static_cast<USHORT>(name_bytes),
                         const_cast<PWSTR>(text)};
    UNICODE_STRING pin{static_cast<USHORT>(name_bytes), static_cast<USHORT>(name_bytes),
                       const_cast<PWSTR>(kPinName)};
    if (!RtlEqualUnicodeString(&given, &pin, TRUE)) return STATUS_OBJECT_NAME_NOT_FOUND;
    const UCHAR* at = reinterpret_cast<const UCHAR*>(text) + name_bytes;
    SIZE_T left = name.Length - skipped - name_bytes;
    if (left >= sizeof(WCHAR) && reinterpret_cast<const WCHAR*>(at)[0] == u'\\' &&
        left - sizeof(WCHAR) >= sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        at += sizeof(WCHAR);
        left -= sizeof(WCHAR);
    }
    if (left < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(connect, at, sizeof(KSPIN_CONNECT));
    *format = at + sizeof(KSPIN_CONNECT);
    *format_size = static_cast<ULONG>(left - sizeof(KSPIN_CONNECT));
    return STATUS_SUCCESS;
}

// Everything a pin create is checked for before any pool is taken or the minidriver hears of it.
NTSTATUS CheckPinCreate(KsFilterRecord* filter, const KSPIN_CONNECT& connect,
                        const KSDATAFORMAT& format, ULONG given) {
    const KSFILTER_DESCRIPTOR* descriptor = filter->filter.Descriptor;
    if (connect.PinId >= descriptor->PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
    if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > given)
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR_EX* pin = platform::KsPinDescriptorAt(descriptor, connect.PinId);
    const KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
    if (!IdentifierMatches(d.Interfaces, d.InterfacesCount, KSINTERFACESETID_Standard,
                           connect.Interface) ||
        !IdentifierMatches(d.Mediums, d.MediumsCount, KSMEDIUMSETID_Standard, connect.Medium) ||
        !FormatMatches(d, format)) {
        return STATUS_NO_MATCH;
    }
    if (pin->InstancesPossible != KSINSTANCE_INDETERMINATE &&
        filter->pin_counts[connect.PinId] >= pin->InstancesPossible) {
        return STATUS_DEVICE_BUSY;
    }
    return STATUS_SUCCESS;
}

void FreePin(KsPinRecord* record) {
    platform::KsBagFree(&record->bag);
    ExFreePoolWithTag(record, kPinTag);
}

// Under the filter's control mutex, so that the instance count and the minidriver's Create see
// no property request of the filter half-way.
NTSTATUS CreatePinLocked(KsFilterRecord* filter, PFILE_OBJECT file, PIRP irp,
                         const KSPIN_CONNECT& connect, const UCHAR* format_bytes, ULONG given) {
    KSDATAFORMAT format;
    RtlCopyMemory(&format, format_bytes, sizeof(format));
    NTSTATUS status = CheckPinCreate(filter, connect, format, given);
    if (!NT_SUCCESS(status)) return status;
    const KSPIN_DESCRIPTOR_EX* descriptor =
        platform::KsPinDescriptorAt(filter->filter.Descriptor, connect.PinId);

    auto* record = NewRecord<KsPinRecord>(kPinTag, KsObjectType::Pin, filter->header.device);
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->filter = filter;
    auto* copy = static_cast<PKSDATAFORMAT>(
        platform::KsBagAllocate(&record->bag, format.FormatSize, kFormatTag));
    if (copy == nullptr) {
        FreePin(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, format_bytes, format.FormatSize);
    KSPIN& pin = record->pin;
    pin.Descriptor = descriptor;
    pin.Bag = &record->bag;
    pin.Context = filter->filter.Context;
    pin.Id = connect.PinId;
    pin.Communication = descriptor->PinDescriptor.Communication;
    pin.ConnectionIsExternal = TRUE;
    pin.ConnectionInterface = connect.Interface;
    pin.ConnectionMedium = connect.Medium;
    pin.ConnectionFormat = copy;
    pin.DataFlow = descriptor->PinDescriptor.DataFlow;
    pin.DeviceState = KSSTATE_STOP;
    status = platform::KsPinInitializeStreaming(record);
    if (!NT_SUCCESS(status)) {
        FreePin(record);
        return status;
    }

    file->FsContext = &record->header;
    if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Create != nullptr)
        status = descriptor->Dispatch->Create(&pin, irp);
    if (!NT_SUCCESS(status)) {
        file->FsContext = nullptr;
        FreePin(record);
        return status;
    }
    ++filter->pin_counts[connect.PinId];
    InterlockedIncrement(&filter->references);
    return STATUS_SUCCESS;
}

NTSTATUS CreatePin(KsFilterRecord* filter, PFILE_OBJECT file, PIRP irp) {
    KSPIN_CONNECT connect;
    const UCHAR* format = nullptr;
    ULONG given = 0;
    NTSTATUS status = ParsePinCreate(file->FileName, &connect, &format, &given);
    if (!NT_SUCCESS(status)) return status;
    KsFilterAcquireControl(&filter->filter);
    status = CreatePinLocked(filter, file, irp, connect, format, given);
    KsFilterReleaseControl(&filter->filter);
    return status;
}

// The name a filter is created with: the reference string, with or without the separator.
UNICODE_STRING FilterName(const UNICODE_STRING& file_name) {
    UNICODE_STRING name = file_name;
    if (name.Buffer != nullptr && name.Length >= sizeof(WCHAR) && name.Buffer[0] == u'\\') {
        ++name.Buffer;
        name.Length -= sizeof(WCHAR);
        name.MaximumLength -= sizeof(WCHAR);
    }
    return name;
}

}  // namespace

bool platform::KsFormatsMatch(const KSDATARANGE& range, const KSDATAFORMAT& format) {
    auto matches = [](const GUID& in_range, const GUID& in_format) {
        return IsEqualGUID(in_range, KSDATAFORMAT_TYPE_WILDCARD) ||
               IsEqualGUID(in_range, in_format);
    };
    return matches(range.MajorFormat, format.MajorFormat) &&
           matches(range.SubFormat, format.SubFormat) && matches(range.Specifier, format.Specifier);
}

const KSPIN_DESCRIPTOR_EX* platform::KsPinDescriptorAt(const KSFILTER_DESCRIPTOR* descriptor,
                                                       ULONG id) {
    if (descriptor->PinDescriptors == nullptr || id >= descriptor->PinDescriptorsCount)
        return nullptr;
    const SIZE_T stride = descriptor->PinDescriptorSize > sizeof(KSPIN_DESCRIPTOR_EX)
                              ? descriptor->PinDescriptorSize
                              : sizeof(KSPIN_DESCRIPTOR_EX);
    return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
        reinterpret_cast<const UCHAR*>(descriptor->PinDescriptors) + id * stride);
}

platform::KsFilterRecord* platform::KsFilterRecordOf(PKSFILTER filter) {
    return FilterRecordOf(filter);
}

NTSTATUS platform::KsDispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* extension = static_cast<KsDeviceExtension*>(fdo->DeviceExtension);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    irp->IoStatus.Information = 0;
    if (file == nullptr) return Finish(irp, STATUS_INVALID_PARAMETER);
    if (!KsDeviceAccepting(extension)) return Finish(irp, STATUS_DEVICE_NOT_CONNECTED);
    if (file->RelatedFileObject != nullptr) {
        KsObjectHeader* parent = HeaderOfFile(file->RelatedFileObject);
        if (parent == nullptr || parent->type != KsObjectType::Filter)
            return Finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        return Finish(irp, CreatePin(reinterpret_cast<KsFilterRecord*>(parent), file, irp));
    }
    const UNICODE_STRING name = FilterName(file->FileName);
    KsFactoryRecord* factory = KsFindFactory(extension, &name);
    if (factory == nullptr) return Finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    return Finish(irp, CreateFilter(factory, file, irp));
}

NTSTATUS platform::KsDispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    // A pin's handle is going: its reads go back now, its close follows when they are done.
    KsObjectHeader* header = HeaderOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (header != nullptr && header->type == KsObjectType::Pin)
        KsPinCleanup(reinterpret_cast<KsPinRecord*>(header));
    irp->IoStatus.Information = 0;
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS platform::KsDispatchClose(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KsObjectHeader* header = HeaderOfFile(file);
    irp->IoStatus.Information = 0;
    if (header == nullptr) return Finish(irp, STATUS_SUCCESS);  // the device itself
    if (header->type == KsObjectType::Pin) {
        auto* record = reinterpret_cast<KsPinRecord*>(header);
        KsFilterRecord* filter = record->filter;
        KsFilterAcquireControl(&filter->filter);
        // A pin that is let go while it runs is stopped first, one step at a time, as a graph
        // would have stopped it.
        (void)KsPinWalkState(record, KSSTATE_STOP, true);
        const KSPIN_DISPATCH* dispatch = record->pin.Descriptor->Dispatch;
        // A pin's close cannot be refused either.
        if (dispatch != nullptr && dispatch->Close != nullptr)
            (void)dispatch->Close(&record->pin, irp);
        KsPinCheckClose(record);
        --filter->pin_counts[record->pin.Id];
        KsFilterReleaseControl(&filter->filter);
        file->FsContext = nullptr;
        FreePin(record);
        ReleaseFilter(filter, irp);
    } else if (header->type == KsObjectType::Filter) {
        file->FsContext = nullptr;
        ReleaseFilter(reinterpret_cast<KsFilterRecord*>(header), irp);
    }
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS platform::KsDispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    KsObjectHeader* header = HeaderOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
    irp->IoStatus.Information = 0;
    KsFilterRecord* filter = nullptr;
    const KSAUTOMATION_TABLE* table = nullptr;
    if (header != nullptr && header->type == KsObjectType::Filter) {
        filter = reinterpret_cast<KsFilterRecord*>(header);
        table = filter->table;
    } else if (header != nullptr && header->type == KsObjectType::Pin) {
        auto* pin = reinterpret_cast<KsPinRecord*>(header);
        // Frames go to the pin's queue, not through the filter's control mutex.
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode ==
            IOCTL_KS_READ_STREAM) {
            return KsPinDispatchRead(pin, irp);
        }
        filter = pin->filter;
        table = pin->table;
    } else {
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    KsFilterAcquireControl(&filter->filter);
    NTSTATUS status = KsDispatchAutomation(irp, table, NodesOf(filter->filter.Descriptor));
    KsFilterReleaseControl(&filter->filter);
    return Finish(irp, status);
}

// ---------------------------------------------------------------------------------------------
// The minidriver's calls

PKSDEVICE KsGetDevice(PVOID object) {
    if (object == nullptr) return nullptr;
    return &platform::KsHeaderOf(object)->device->device;
}

PKSFILTER KsGetFilterFromIrp(PIRP irp) {
    KsObjectHeader* header = HeaderOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (header == nullptr) return nullptr;
    if (header->type == KsObjectType::Filter)
        return &reinterpret_cast<KsFilterRecord*>(header)->filter;
    if (header->type == KsObjectType::Pin)
        return &reinterpret_cast<KsPinRecord*>(header)->filter->filter;
    return nullptr;
}

PKSPIN KsGetPinFromIrp(PIRP irp) {
    KsObjectHeader* header = HeaderOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (header == nullptr || header->type != KsObjectType::Pin) return nullptr;
    return &reinterpret_cast<KsPinRecord*>(header)->pin;
}

PKSFILTER KsPinGetParentFilter(PKSPIN pin) {
    return pin == nullptr ? nullptr : &PinRecordOf(pin)->filter->filter;
}

PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter) {
    return filter == nullptr ? nullptr : &FilterRecordOf(filter)->factory->factory;
}

ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pin_id) {
    if (filter == nullptr || pin_id >= filter->Descriptor->PinDescriptorsCount) return 0;
    return FilterRecordOf(filter)->pin_counts[pin_id];
}

void KsFilterAcquireControl(PKSFILTER filter) {
    KeWaitForSingleObject(&FilterRecordOf(filter)->control, Executive, KernelMode, FALSE, nullptr);
}

void KsFilterReleaseControl(PKSFILTER filter) {
    KeReleaseMutex(&FilterRecordOf(filter)->control, FALSE);
}

void platform::KsFilterSetBdaContext(PKSFILTER filter, PVOID context) {
    FilterRecordOf(filter)->bda_context = context;
}

PVOID platform::KsFilterGetBdaContext(PKSFILTER filter) {
    return filter == nullptr ? nullptr : FilterRecordOf(filter)->bda_context;
}
