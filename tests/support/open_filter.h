// Opening the receiver's BDA filter the way a graph does: the first enabled interface of the
// network-tuner category, opened with CreateFile.
//
// Usage:
//
//     platform::UserFile filter;
//     ASSERT_EQ(vesk::test::OpenFilter(rig, &filter), STATUS_SUCCESS);
//     ... platform::KsProperty(filter, request, ...) ...
#pragma once

#include <vector>

#include "bdamedia.h"
#include "platform/io/user_file.h"
#include "tests/support/rig.h"

namespace vesk::test {

// STATUS_OBJECT_NAME_NOT_FOUND when no receiver has published its filter.
inline NTSTATUS OpenFilter(Rig& rig, platform::UserFile* filter) {
    const auto links =
        platform::EnabledDeviceInterfaces(rig.Machine(), KSCATEGORY_BDA_NETWORK_TUNER);
    if (links.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return platform::UserFile::Open(rig.Machine(), links.front(), filter);
}

}  // namespace vesk::test
