// The properties the streaming class answers on every filter from the filter's descriptor:
// KSPROPSETID_Pin (what each pin factory is and how many pins it has), KSPROPSETID_Topology (the
// categories, nodes and connections) and, when the descriptor has a component id,
// KSPROPSETID_General's COMPONENTID. They are automation tables like the minidriver's, merged
// above them, so the same length checks apply; the list-valued ones answer a size query
// themselves (KSMULTIPLE_ITEM: an empty buffer learns the size, a buffer of just the header gets
// the header).
#pragma once

#include "ks.h"

namespace platform {

const KSAUTOMATION_TABLE* KsClassFilterTable(bool with_component_id);

// Where a graph finds the display names of pin and node name GUIDs: a key per GUID with a "Name".
constexpr char16_t kMediaCategoriesKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories";

}  // namespace platform
