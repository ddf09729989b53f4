// OVinspect: loads an index pair with the query loader, which checks it
// section by section, and prints its sizes and statistics.
#include "tools/index_inspector.h"

#include "common/chunk_pool.h"
#include "common/file_io.h"
#include "engine/index_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const char* const kUsage = "usage: OVinspect [--types] database.idb database.idx\n";
const char* const kHelp = "\n"
                          "  database.idb  the graph file written by OVindex\n"
                          "  database.idx  the overlay file written with it\n"
                          "  --types       also list the edge types and their graph counts\n"
                          "  --help        print this help and exit\n"
                          "\n"
                          "Exit status: 0 printed, 1 failed (a bad or unreadable index file).\n";

// The error_code overload keeps file_size from throwing; a size that cannot be read is given as 0.
uint64_t fileBytes(const char* path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

} // namespace

int main(int argc, char** argv) {
    ov::tools::InspectInput in{nullptr, nullptr, 0, 0, false};
    // Counts the paths taken so far; -1 marks a bad command line. Only exactly 2 passes the test
    // after the loop, so one path, three paths or an unknown option all lead to the usage text.
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("%s%s", kUsage, kHelp);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--types") == 0) {
            in.listTypes = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            positional = -1;
            break;
        } else if (positional == 0) {
            in.idbPath = argv[i];
            ++positional;
        } else if (positional == 1) {
            in.idxPath = argv[i];
            ++positional;
        } else {
            positional = -1;
            break;
        }
    }
    if (positional != 2) {
        printf("%s", kUsage);
        return 1;
    }

    ov::Error error;
    // Stays empty unless both reads succeed, and so doubles as the success flag after the block.
    std::string report;
    {
        ov::ChunkPool indexPool(ov::ChunkPool::Mode::growing, 512);
        // The reader works in this buffer but does not free it: it has to stay allocated until
        // reader.close() and is released by hand after that.
        void* buffer = ov::checkedMalloc(ov::kIoBufferBytes);
        ov::IndexFileReader reader;
        reader.attach(buffer);
        {
            // Declared in an inner block so that it is destroyed before the reader is closed and
            // before indexPool, which it was loaded with.
            ov::QueryIndex index;
            // The overlay file goes first, as in OVquery: it holds databaseSize.
            ov::tools::OverlayStats overlay;
            ov::MaybeError loaded =
                ov::readQueryIndex(index, reader, indexPool, in.idxPath, in.idbPath);
            // A set MaybeError means failure. The statistics are read only after a good load, with
            // the same reader, and that call reports failure by returning false and filling error.
            if (loaded)
                error = *loaded;
            else if (ov::tools::readOverlayStats(reader, in.idxPath, overlay, error)) {
                in.idbBytes = fileBytes(in.idbPath);
                in.idxBytes = fileBytes(in.idxPath);
                report = ov::tools::describeIndex(in, index, overlay);
            }
        }
        reader.close();
        free(buffer);
    }
    // Reported only here, after the block has released the buffer and the pool, so a failure takes
    // the same cleanup path as success.
    if (report.empty()) {
        ov::printError(error);
        return 1;
    }
    // The flush is tried only after a complete fwrite, so errno belongs to whichever call failed.
    if (fwrite(report.data(), 1, report.size(), stdout) != report.size() || fflush(stdout) != 0) {
        ov::printError(ov::writeError("standard output", errno));
        return 1;
    }
    return 0;
}
