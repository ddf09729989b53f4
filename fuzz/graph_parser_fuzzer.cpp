// Fuzz target: the graph text parser, as the database loader drives it (from
// the text in memory) and as the query batch reader drives it (from a file). Both must agree with a
// plain line-by-line reading of the format on how many graphs are good and whether the text breaks
// the format, and every record they build must be canonical.
#include "common/chunk_pool.h"
#include "common/file_io.h"
#include "common/graph_record.h"
#include "common/graph_source.h"
#include "engine/batch_reader.h"
#include "engine/index_loader.h"
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Verdict {
    int32_t good = 0; // graphs before the first fault (all of them without one)
    bool bad = false;
    std::vector<ovfuzz::Graph> graphs; // the good graphs as the text gives them
};

// The format read line by line: 't # id', then vertex lines 'v id label', then
// edge lines 'e u v label' with u and v below the vertex count; unsigned
// decimals below 2^31, single blanks, every line ended by one line feed.
Verdict reference(const std::string& text, ov::GraphLimits limits) {
    Verdict out;
    std::vector<std::string> lines;
    size_t at = 0;
    bool unterminated = false;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at));
            unterminated = true;
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    // Fields of a line: the tag and the numbers after it, or false.
    auto fields = [](const std::string& line, char tag, size_t count, std::vector<int64_t>& nums,
                     bool hashFirst) {
        nums.clear();
        if (line.empty() || line[0] != tag) return false;
        size_t p = 1;
        if (hashFirst) {
            if (line.compare(1, 3, " # ") != 0) return false;
            p = 3;
        }
        for (size_t k = 0; k < count; ++k) {
            if (p >= line.size() || line[p] != ' ') return false;
            ++p;
            if (p >= line.size() || line[p] < '0' || line[p] > '9') return false;
            int64_t v = 0;
            while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
                v = v * 10 + (line[p] - '0');
                if (v > INT32_MAX) return false;
                ++p;
            }
            nums.push_back(v);
        }
        return p == line.size();
    };
    std::vector<int64_t> nums;
    size_t i = 0;
    const size_t complete = lines.size() - (unterminated ? 1 : 0);
    while (i < lines.size()) {
        // A graph needs all its lines ended by a line feed.
        if (i >= complete || !fields(lines[i], 't', 1, nums, true)) {
            out.bad = true;
            return out;
        }
        size_t j = i + 1;
        int64_t nodes = 0, edges = 0;
        ovfuzz::Graph g;
        while (j < complete && fields(lines[j], 'v', 2, nums, false)) {
            g.labels.push_back(static_cast<int32_t>(nums[1]));
            ++nodes;
            ++j;
        }
        if (nodes > limits.maxNodes) {
            out.bad = true;
            return out;
        }
        while (j < complete && fields(lines[j], 'e', 3, nums, false) && nums[0] < nodes &&
               nums[1] < nodes) {
            g.edges.insert(g.edges.end(),
                           {static_cast<int32_t>(nums[0]), static_cast<int32_t>(nums[1]),
                            static_cast<int32_t>(nums[2])});
            ++edges;
            ++j;
        }
        if (nodes == 0 || edges == 0 || edges > limits.maxEdges) {
            out.bad = true;
            return out;
        }
        // Whatever follows must be the next header (or nothing).
        if (j < lines.size() && (lines[j].empty() || lines[j][0] != 't')) {
            out.bad = true;
            return out;
        }
        ++out.good;
        out.graphs.push_back(std::move(g));
        i = j;
    }
    return out;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

// The record must be canonical and hold what the text says: the same vertex
// labels, the same (label, degree) pairs and the same edge types, counted.
void checkRecord(const ov::GraphRecord& r, const Verdict& ref, size_t pos,
                 std::vector<int32_t>& work) {
    check(pos < ref.graphs.size(), "parser accepted more graphs than the format allows");
    const ovfuzz::Graph& g = ref.graphs[pos];
    check(r.nodeNum == static_cast<int32_t>(g.labels.size()) &&
              r.edgeNum == static_cast<int32_t>(g.edgeNum()),
          "record size differs from the text");
    const char* problem = ov::graphRecordProblem(r, work);
    if (problem) fprintf(stderr, "record %zu: %s\n", pos, problem);
    check(!problem, "parsed record is not canonical");

    std::vector<int32_t> deg(g.labels.size(), 0);
    std::vector<std::array<int32_t, 3>> types;
    for (size_t e = 0; e < g.edgeNum(); ++e) {
        const int32_t a = g.labels[static_cast<size_t>(g.edges[3 * e])],
                      b = g.labels[static_cast<size_t>(g.edges[3 * e + 1])];
        ++deg[static_cast<size_t>(g.edges[3 * e])];
        ++deg[static_cast<size_t>(g.edges[3 * e + 1])];
        types.push_back({std::min(a, b), g.edges[3 * e + 2], std::max(a, b)});
    }
    std::vector<std::pair<int32_t, int32_t>> textVertices, recVertices;
    for (size_t v = 0; v < g.labels.size(); ++v) {
        textVertices.push_back({g.labels[v], deg[v]});
        recVertices.push_back({r.nodeLbAr[v], r.nodeDegAr[v]});
    }
    std::sort(textVertices.begin(), textVertices.end());
    std::sort(recVertices.begin(), recVertices.end());
    check(textVertices == recVertices, "vertex labels or degrees differ from the text");
    std::vector<std::array<int32_t, 3>> recTypes;
    for (int32_t t = 0; t < r.edgeTypeNum; ++t)
        for (int32_t k = 0; k < r.edgeTypeCntAr[t]; ++k)
            recTypes.push_back(
                {r.edgeTypeAr[3 * t], r.edgeTypeAr[3 * t + 1], r.edgeTypeAr[3 * t + 2]});
    std::sort(types.begin(), types.end());
    check(types == recTypes, "edge types differ from the text");
}

// The database loader's reading: a graph source with the database rules.
void asDatabase(const std::string& text) {
    const Verdict ref = reference(text, ov::kDatabaseLimits);
    static ov::ChunkPool pool(ov::ChunkPool::Mode::rewinding, 4);
    static ov::GraphParser parser(ov::kDatabaseLimits);
    static ov::GraphSource source(ov::kDatabaseText);
    check(!source.openText(text, "fuzz"), "a text in memory cannot be opened");
    pool.rewind();
    std::vector<int32_t> work;
    int32_t good = 0;
    while (ov::GraphRecord* rec = source.next(parser, pool)) {
        checkRecord(*rec, ref, static_cast<size_t>(good), work);
        ++good;
        pool.rewind();
    }
    source.close();
    const bool bad = source.error().has_value();
    check(!bad || source.error()->position == good, "a fault names another graph");
    check(bad == ref.bad, "database parser and format disagree on a fault");
    check(good == ref.good, "database parser and format disagree on the good graphs");
}

// The query file's reading: batches from a query file.
void asQueries(const ovfuzz::MemFile& file, const std::string& text) {
    const Verdict ref = reference(text, ov::kQueryPoolLimits);
    static ov::ChunkPool queryPool(ov::ChunkPool::Mode::rewinding, 4);
    static ov::ChunkPool scratchPool(ov::ChunkPool::Mode::rewinding, 4);
    static ov::BatchReader reader;
    check(!reader.open(file.c_str()), "the query file cannot be opened");
    ov::GraphRecord* batch[3];
    std::vector<int32_t> work;
    int32_t good = 0, batchNum = 0;
    ov::BatchReader::Status status;
    do {
        status = reader.readBatch(3, batch, batchNum, queryPool, scratchPool);
        for (int32_t i = 0; i < batchNum; ++i)
            checkRecord(*batch[i], ref, static_cast<size_t>(good++), work);
    } while (status == ov::BatchReader::Status::more);
    reader.close();
    check((status == ov::BatchReader::Status::bad) == ref.bad,
          "query reader and format disagree on a fault");
    check(good == ref.good, "query reader and format disagree on the good graphs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ovfuzz::MemFile file("graph-text");
    const std::string text(reinterpret_cast<const char*>(data), size);
    file.write(text);
    asDatabase(text);
    asQueries(file, text);
    return 0;
}
