#include "builder/index_builder.h"

#include <cstdlib>

namespace ov {

IndexBuilder::IndexBuilder() {
    ioBuffer = static_cast<char*>(checkedMalloc(kIoBufferBytes + 8));
    writer.attach(ioBuffer);
}

// A run that wrote no index (a builder used without the writer, as in tests)
// still holds the overlay heap lists; the posting lists are the table's.
IndexBuilder::~IndexBuilder() {
    lists.releaseHeapLists(ov);
    free(ioBuffer);
}

Error interruptedError() {
    return formatError("build", "", -1, 0, "interrupted", ErrorKind::io);
}

} // namespace ov
