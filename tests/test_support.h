// What every test helper builds on: the in-memory graph, its graph text, a
// scratch directory that is removed with its contents, and files of 32-bit
// values. All test helpers live in namespace ov::test.
#pragma once

#include "common/edge_type_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace ov::test {

namespace fs = std::filesystem;

// A graph in input numbering: vertex labels, and edges as (u, v, label)
// triples back to back.
struct Graph {
    std::vector<int32_t> labels;
    std::vector<int32_t> edges;

    Graph() = default;
    Graph(std::vector<int32_t> labels, std::initializer_list<std::array<int32_t, 3>> edgeList)
        : labels(std::move(labels)) {
        for (const auto& e : edgeList)
            edge(e[0], e[1], e[2]);
    }

    int32_t nodeNum() const { return static_cast<int32_t>(labels.size()); }
    int32_t edgeNum() const { return static_cast<int32_t>(edges.size() / 3); }
    Graph& edge(int32_t u, int32_t v, int32_t lb) {
        edges.insert(edges.end(), {u, v, lb});
        return *this;
    }
};

inline Graph makeGraph(std::vector<int32_t> labels,
                       std::vector<std::tuple<int32_t, int32_t, int32_t>> edges) {
    Graph g(std::move(labels), {});
    for (auto [u, v, lb] : edges)
        g.edge(u, v, lb);
    return g;
}

// n vertices of label 1; an edge of label 1 between a < b wherever joined(a, b).
template <typename Joined> Graph oneLabel(int32_t n, Joined joined) {
    Graph g;
    g.labels.assign(static_cast<size_t>(n), 1);
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b)
            if (joined(a, b)) g.edge(a, b, 1);
    return g;
}

// The text of one graph with the given id, and of graphs numbered from firstId.
inline std::string graphText(const Graph& g, int64_t id) {
    std::string s = "t # " + std::to_string(id) + "\n";
    for (size_t v = 0; v < g.labels.size(); ++v)
        s += "v " + std::to_string(v) + " " + std::to_string(g.labels[v]) + "\n";
    for (int32_t e = 0; e < g.edgeNum(); ++e)
        s += "e " + std::to_string(g.edges[3 * e]) + " " + std::to_string(g.edges[3 * e + 1]) +
             " " + std::to_string(g.edges[3 * e + 2]) + "\n";
    return s;
}

inline std::string graphText(const std::vector<Graph>& graphs, int64_t firstId = 0) {
    std::string s;
    for (size_t i = 0; i < graphs.size(); ++i)
        s += graphText(graphs[i], firstId + static_cast<int64_t>(i));
    return s;
}

// The types of a bucket's chain of the edge-type table, in chain order.
inline std::vector<std::array<int32_t, 3>> chainTypes(const EdgeTypeTable& table, int32_t bucket) {
    std::vector<std::array<int32_t, 3>> out;
    for (const EdgeTypeEntry* e = table.head(bucket); e; e = e->nextEntry)
        out.push_back({e->frLb, e->edgeLb, e->toLb});
    return out;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ov_test_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "cannot create a scratch directory";
        dir = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    fs::path operator/(const std::string& name) const { return dir / name; }
    const fs::path& root() const { return dir; }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Writes content to the file name in the directory; returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

  private:
    fs::path dir;
};

inline void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeValues(const fs::path& path, const std::vector<int32_t>& values) {
    std::ofstream out(path, std::ios::binary);
    for (int32_t v : values) {
        const uint32_t u = static_cast<uint32_t>(v);
        const char b[4] = {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
        out.write(b, 4);
    }
}

// All 32-bit little-endian values of a file; error, when given, is set when
// the file cannot be read or its length is not a multiple of 4.
inline std::vector<int32_t> readValues(const fs::path& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (error) {
        if (!in.good() && !in.eof())
            *error = "cannot read " + path.string();
        else if (bytes.size() % 4 != 0)
            *error = path.string() + ": length " + std::to_string(bytes.size()) +
                     " is not a multiple of 4";
    }
    std::vector<int32_t> v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        v[i] = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                    uint32_t(b[3]) << 24);
    }
    return v;
}

} // namespace ov::test
