// Object bags and merged automation tables.
//
// A merged table is one pool block: the KSAUTOMATION_TABLE, then its property sets and their
// items, then its method sets and theirs. Items are copied (their handlers are the original
// tables'), each in a slot as wide as the wider of the two tables' item sizes.
#include "ks.h"
#include "platform/ks/automation_kinds.h"
#include "platform/ks/ks_internal.h"

namespace {

constexpr ULONG kBagTag = MakePoolTag("KsBg");
constexpr ULONG kMergeTag = MakePoolTag("KsMg");

struct BagBlock {
    LIST_ENTRY link;
    LONGLONG alignment;  // what follows is aligned as pool is
};

using platform::KsFindItem;
using platform::KsFindSet;
using platform::KsItemAt;
using platform::KsItemStride;
using platform::KsMethodKind;
using platform::KsPropertyKind;

const KSAUTOMATION_TABLE kEmpty{};

// Sets and items of the merge of a and b for one kind: a's sets in a's order, then b's sets that a
// has not; in a set of both, a's items that b does not override, then b's.
template <typename Kind>
class Merge {
  public:
    Merge(const KSAUTOMATION_TABLE& a, const KSAUTOMATION_TABLE& b) : a_(a), b_(b) {
        stride_ = KsItemStride<Kind>(a) > KsItemStride<Kind>(b) ? KsItemStride<Kind>(a)
                                                                : KsItemStride<Kind>(b);
        Walk(nullptr, nullptr);
    }
    SIZE_T Bytes() const { return sets_ * sizeof(typename Kind::Set) + items_ * stride_; }

    // Writes the sets at `out` (Bytes() of room, zeroed) and publishes them in `table`.
    void Write(UCHAR* out, KSAUTOMATION_TABLE& table) {
        auto* sets = reinterpret_cast<typename Kind::Set*>(out);
        Walk(sets, out + sets_ * sizeof(typename Kind::Set));
        Kind::Publish(table, sets_, static_cast<ULONG>(stride_), sets_ != 0 ? sets : nullptr);
    }

  private:
    // Counts (out null) or writes.
    void Walk(typename Kind::Set* sets, UCHAR* items) {
        sets_ = 0;
        items_ = 0;
        for (ULONG i = 0; Kind::Sets(a_) != nullptr && i < Kind::SetCount(a_); ++i) {
            const typename Kind::Set& set = Kind::Sets(a_)[i];
            AddSet(a_, set, KsFindSet<Kind>(&b_, set.Set), sets, items);
        }
        for (ULONG i = 0; Kind::Sets(b_) != nullptr && i < Kind::SetCount(b_); ++i) {
            const typename Kind::Set& set = Kind::Sets(b_)[i];
            if (KsFindSet<Kind>(&a_, set.Set) == nullptr) AddSet(b_, set, nullptr, sets, items);
        }
    }

    // `first` is a set of `first_table`; `second` b's set of the same GUID when a and b both
    // have it, whose items win.
    void AddSet(const KSAUTOMATION_TABLE& first_table, const typename Kind::Set& first,
                const typename Kind::Set* second, typename Kind::Set* sets, UCHAR* items) {
        UCHAR* const start = items == nullptr ? nullptr : items + items_ * stride_;
        ULONG count = 0;
        for (ULONG i = 0; Kind::Items(first) != nullptr && i < Kind::ItemCount(first); ++i) {
            const typename Kind::Item& item = KsItemAt<Kind>(first_table, first, i);
            if (second != nullptr && KsFindItem<Kind>(b_, *second, Kind::Id(item)) != nullptr)
                continue;
            Copy(item, KsItemStride<Kind>(first_table), start, count++);
        }
        for (ULONG i = 0;
             second != nullptr && Kind::Items(*second) != nullptr && i < Kind::ItemCount(*second);
             ++i) {
            Copy(KsItemAt<Kind>(b_, *second, i), KsItemStride<Kind>(b_), start, count++);
        }
        if (sets != nullptr) {
            sets[sets_] = first;
            sets[sets_].FastIoCount = 0;
            sets[sets_].FastIoTable = nullptr;
            Kind::SetItems(
                sets[sets_], count,
                count != 0 ? reinterpret_cast<const typename Kind::Item*>(start) : nullptr);
        }
        ++sets_;
        items_ += count;
    }

    void Copy(const typename Kind::Item& item, SIZE_T size, UCHAR* start, ULONG index) const {
        if (start != nullptr) RtlCopyMemory(start + index * stride_, &item, size);
    }

    const KSAUTOMATION_TABLE& a_;
    const KSAUTOMATION_TABLE& b_;
    SIZE_T stride_ = 0;
    ULONG sets_ = 0;
    SIZE_T items_ = 0;
};

}  // namespace

void platform::KsBagInitialize(KsBag* bag) {
    InitializeListHead(&bag->blocks);
}

PVOID platform::KsBagAllocate(KsBag* bag, SIZE_T bytes, ULONG tag) {
    auto* block = static_cast<BagBlock*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, offsetof(BagBlock, alignment) + bytes, tag));
    if (block == nullptr) return nullptr;
    InsertTailList(&bag->blocks, &block->link);
    return &block->alignment;
}

void platform::KsBagFree(KsBag* bag) {
    while (!IsListEmpty(&bag->blocks)) {
        PLIST_ENTRY entry = RemoveHeadList(&bag->blocks);
        ExFreePool(CONTAINING_RECORD(entry, BagBlock, link));
    }
}

NTSTATUS KsMergeAutomationTables(PKSAUTOMATION_TABLE* table_ab, const KSAUTOMATION_TABLE* table_a,
                                 const KSAUTOMATION_TABLE* table_b, KSOBJECT_BAG bag) {
    if (table_ab == nullptr) return STATUS_INVALID_PARAMETER;
    *table_ab = nullptr;
    const KSAUTOMATION_TABLE& a = table_a != nullptr ? *table_a : kEmpty;
    const KSAUTOMATION_TABLE& b = table_b != nullptr ? *table_b : kEmpty;
    Merge<KsPropertyKind> properties(a, b);
    Merge<KsMethodKind> methods(a, b);
    const SIZE_T bytes = sizeof(KSAUTOMATION_TABLE) + properties.Bytes() + methods.Bytes();
    auto* block = static_cast<UCHAR*>(
        bag != nullptr ? platform::KsBagAllocate(static_cast<platform::KsBag*>(bag), bytes, kBagTag)
                       : ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kMergeTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, bytes);
    auto* table = reinterpret_cast<PKSAUTOMATION_TABLE>(block);
    properties.Write(block + sizeof(KSAUTOMATION_TABLE), *table);
    methods.Write(block + sizeof(KSAUTOMATION_TABLE) + properties.Bytes(), *table);
    // Events are not modelled: the merge carries a's event sets, or b's when a has none.
    const KSAUTOMATION_TABLE& events = a.EventSetsCount != 0 ? a : b;
    table->EventSetsCount = events.EventSetsCount;
    table->EventItemSize = events.EventItemSize;
    table->EventSets = events.EventSets;
    *table_ab = table;
    return STATUS_SUCCESS;
}
