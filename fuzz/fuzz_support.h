// Helpers shared by the fuzz targets: in-memory files that the programs'
// readers open by path, and a brute-force containment matcher.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace ovfuzz {

// A file in memory, reachable through a path as long as the object lives.
class MemFile {
  public:
    explicit MemFile(const char* name) : fd(memfd_create(name, 0)) {
        if (fd < 0) {
            perror("memfd_create");
            abort();
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() { ::close(fd); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    void write(const void* data, size_t n) {
        if (ftruncate(fd, 0) != 0) abort();
        const char* p = static_cast<const char*>(data);
        size_t done = 0;
        while (done < n) {
            const ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
            if (w <= 0) abort();
            done += static_cast<size_t>(w);
        }
    }
    void write(const std::string& s) { write(s.data(), s.size()); }

    std::vector<uint8_t> read() const {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t r = pread(fd, buf, sizeof buf, at);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
            at += r;
        }
        return out;
    }

    const char* c_str() const { return path.c_str(); }

  private:
    int fd;
    std::string path;
};

// A graph in input numbering: labels per vertex, edges as (u, v, label).
struct Graph {
    std::vector<int32_t> labels;
    std::vector<int32_t> edges;
    size_t edgeNum() const { return edges.size() / 3; }
};

inline std::string graphText(const std::vector<Graph>& graphs) {
    std::string s;
    for (size_t i = 0; i < graphs.size(); ++i) {
        s += "t # " + std::to_string(i) + "\n";
        for (size_t v = 0; v < graphs[i].labels.size(); ++v)
            s += "v " + std::to_string(v) + " " + std::to_string(graphs[i].labels[v]) + "\n";
        for (size_t e = 0; e < graphs[i].edgeNum(); ++e)
            s += "e " + std::to_string(graphs[i].edges[3 * e]) + " " +
                 std::to_string(graphs[i].edges[3 * e + 1]) + " " +
                 std::to_string(graphs[i].edges[3 * e + 2]) + "\n";
    }
    return s;
}

// Whether the simple graph p is contained in q: some injective map of p's
// vertices onto q's vertices of equal label takes every edge of p onto an
// edge of q between the images with the same label. Tries every map, vertex
// by vertex, dropping a partial map as soon as an edge between mapped
// vertices has no image.
inline bool bruteContains(const Graph& p, const Graph& q) {
    const size_t np = p.labels.size(), nq = q.labels.size();
    auto hasEdge = [&](int32_t a, int32_t b, int32_t lb) {
        for (size_t e = 0; e < q.edgeNum(); ++e) {
            const int32_t u = q.edges[3 * e], v = q.edges[3 * e + 1];
            if (q.edges[3 * e + 2] == lb && ((u == a && v == b) || (u == b && v == a))) return true;
        }
        return false;
    };
    std::vector<int32_t> img(np, -1);
    std::vector<bool> used(nq, false);
    std::function<bool(size_t)> place = [&](size_t i) {
        if (i == np) return true;
        for (size_t j = 0; j < nq; ++j) {
            if (used[j] || q.labels[j] != p.labels[i]) continue;
            img[i] = static_cast<int32_t>(j);
            bool ok = true;
            for (size_t e = 0; e < p.edgeNum() && ok; ++e) {
                const auto u = static_cast<size_t>(p.edges[3 * e]),
                           v = static_cast<size_t>(p.edges[3 * e + 1]);
                if ((u == i && v <= i) || (v == i && u <= i))
                    ok = hasEdge(img[u], img[v], p.edges[3 * e + 2]);
            }
            if (!ok) continue;
            used[j] = true;
            if (place(i + 1)) return true;
            used[j] = false;
        }
        img[i] = -1;
        return false;
    };
    return place(0);
}

// Answer records of an answer file: per query its number, then its ids.
inline std::vector<std::vector<int32_t>> splitAnswers(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<int32_t>> out;
    std::vector<int32_t> cur;
    bool open = false;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const int32_t v =
            static_cast<int32_t>(uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 |
                                 uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 3]) << 24);
        if (!open) {
            cur = {v};
            open = true;
        } else if (v == -1) {
            out.push_back(cur);
            open = false;
        } else {
            cur.push_back(v);
        }
    }
    if (open) out.push_back({-2}); // a record without its end mark
    return out;
}

} // namespace ovfuzz
