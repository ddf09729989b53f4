#include "OVindex/index_builder.h"

#include <cstdlib>

namespace ov {

IndexBuilder::IndexBuilder() {
    ioBuffer = static_cast<char*>(checkedMalloc(kIoBufferBytes + 8));
    writer.attach(ioBuffer);
}

// The index writer releases heap lists as it writes them and clears their
// pointers; whatever a run did not write (a builder used without writing, as
// in tests) is released here.
IndexBuilder::~IndexBuilder() {
    for (int32_t bucket = 0; bucket < kBucketNum; ++bucket)
        for (EdgeTypeEntry* e = types.head(bucket); e; e = e->nextEntry)
            if (e->postingAr && isHeapList(e->graphCnt)) free(e->postingAr);
    for (int32_t n = 0; n < ov.OVnodeNum && !overlayListsReleased; ++n)
        for (int32_t i = 0; i < ov.OVnodeDegAr[n]; ++i)
            if (ov.OVtoEdgeFreqAar[n][i] > 12 && ov.OVtoNodeAar[n][i] > n)
                free(ov.OVtoEdgeGidAar[n][i]);
    free(ioBuffer);
}

} // namespace ov
