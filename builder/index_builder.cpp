#include "builder/index_builder.h"

namespace ov {

// A run that wrote no index (a builder used without the writer, as in tests)
// still holds the overlay heap lists; the posting lists are the table's.
IndexBuilder::~IndexBuilder() {
    lists.releaseHeapLists(ov);
}

Error interruptedError() {
    return formatError("build", "", -1, 0, "interrupted", ErrorKind::io);
}

} // namespace ov
