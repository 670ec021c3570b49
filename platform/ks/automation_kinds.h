// Property and method sets are walked the same way (a table's sets, a set's items of the table's
// item size); these name, once for each kind, what the walks need.
#pragma once

#include "ks.h"

namespace platform {

// Binds the shared walks and the request parser to the property fields of an automation table. It
// holds no state: the templates take it as a type argument and call its static members.
struct KsPropertyKind {
    using Set = KSPROPERTY_SET;
    using Item = KSPROPERTY_ITEM;
    static constexpr ULONG kTopology = KSPROPERTY_TYPE_TOPOLOGY;
    // Shortest request that can carry a node id; Parse rejects a shorter one when the TOPOLOGY
    // flag is set.
    static constexpr ULONG kNodeRequestSize = sizeof(KSP_NODE);
    static ULONG SetCount(const KSAUTOMATION_TABLE& t) { return t.PropertySetsCount; }
    static const Set* Sets(const KSAUTOMATION_TABLE& t) { return t.PropertySets; }
    static ULONG ItemSize(const KSAUTOMATION_TABLE& t) { return t.PropertyItemSize; }
    static ULONG ItemCount(const Set& s) { return s.PropertiesCount; }
    static const Item* Items(const Set& s) { return s.PropertyItem; }
    static ULONG Id(const Item& i) { return i.PropertyId; }
    // Stores the pointer without copying, so the sets must outlive the table, and count must not
    // exceed the entries behind it.
    static void Publish(KSAUTOMATION_TABLE& t, ULONG count, ULONG item_size, const Set* sets) {
        t.PropertySetsCount = count;
        t.PropertyItemSize = item_size;
        t.PropertySets = sets;
    }
    static void SetItems(Set& s, ULONG count, const Item* items) {
        s.PropertiesCount = count;
        s.PropertyItem = items;
    }
};

// Mirrors KsPropertyKind member for member; a name the templates use must exist in both, or one
// instantiation stops compiling.
struct KsMethodKind {
    using Set = KSMETHOD_SET;
    using Item = KSMETHOD_ITEM;
    static constexpr ULONG kTopology = KSMETHOD_TYPE_TOPOLOGY;
    static constexpr ULONG kNodeRequestSize = sizeof(KSM_NODE);
    static ULONG SetCount(const KSAUTOMATION_TABLE& t) { return t.MethodSetsCount; }
    static const Set* Sets(const KSAUTOMATION_TABLE& t) { return t.MethodSets; }
    static ULONG ItemSize(const KSAUTOMATION_TABLE& t) { return t.MethodItemSize; }
    static ULONG ItemCount(const Set& s) { return s.MethodsCount; }
    static const Item* Items(const Set& s) { return s.MethodItem; }
    static ULONG Id(const Item& i) { return i.MethodId; }
    static void Publish(KSAUTOMATION_TABLE& t, ULONG count, ULONG item_size, const Set* sets) {
        t.MethodSetsCount = count;
        t.MethodItemSize = item_size;
        t.MethodSets = sets;
    }
    static void SetItems(Set& s, ULONG count, const Item* items) {
        s.MethodsCount = count;
        s.MethodItem = items;
    }
};

// The distance between two items of a set of `table`: its item size, or the published one.
template <typename Kind>
SIZE_T KsItemStride(const KSAUTOMATION_TABLE& table) {
    // An item size of 0, or one below the published struct, falls back to sizeof(Item); a larger
    // one steps over extra fields that follow each item.
    const SIZE_T size = Kind::ItemSize(table);
    return size > sizeof(typename Kind::Item) ? size : sizeof(typename Kind::Item);
}

// The set of `table` with this GUID, or nullptr.
template <typename Kind>
const typename Kind::Set* KsFindSet(const KSAUTOMATION_TABLE* table, const GUID* guid) {
    if (table == nullptr || guid == nullptr || Kind::Sets(*table) == nullptr) return nullptr;
    for (ULONG i = 0; i < Kind::SetCount(*table); ++i) {
        const typename Kind::Set& set = Kind::Sets(*table)[i];
        // Entries without a GUID are skipped, and the first of two equal GUIDs wins.
        if (set.Set != nullptr && IsEqualGUID(*set.Set, *guid)) return &set;
    }
    return nullptr;
}

// Does no bounds check: the caller keeps index below ItemCount and makes sure the item array is
// not null, as KsFindItem does.
template <typename Kind>
const typename Kind::Item& KsItemAt(const KSAUTOMATION_TABLE& table, const typename Kind::Set& set,
                                    ULONG index) {
    // The offset is counted in bytes because plain indexing would step by sizeof(Item) and miss
    // items with a larger stride.
    return *reinterpret_cast<const typename Kind::Item*>(
        reinterpret_cast<const UCHAR*>(Kind::Items(set)) + index * KsItemStride<Kind>(table));
}

// The item of `set` with this id, or nullptr.
template <typename Kind>
const typename Kind::Item* KsFindItem(const KSAUTOMATION_TABLE& table,
                                      const typename Kind::Set& set, ULONG id) {
    if (Kind::Items(set) == nullptr) return nullptr;
    for (ULONG i = 0; i < Kind::ItemCount(set); ++i) {
        const typename Kind::Item& item = KsItemAt<Kind>(table, set, i);
        if (Kind::Id(item) == id) return &item;
    }
    return nullptr;
}

}  // namespace platform
