#include "OVindex/index_builder.h"

#include <cstdlib>

namespace ov {

IndexBuilder::IndexBuilder() {
    // One extra byte for the terminator the text reader stores after its data.
    ioBuffer = static_cast<char*>(checkedMalloc(kIoBufferBytes + 8));
    reader.attach(ioBuffer);
    writer.attach(ioBuffer);
}

IndexBuilder::~IndexBuilder() {
    free(ioBuffer);
}

} // namespace ov
