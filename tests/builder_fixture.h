// Builds an IndexBuilder from graphs given in memory: writes them as a graph
// text file, loads and integrates them, and keeps the console output.
#pragma once

#include "OVindex/database_loader.h"
#include "OVindex/index_builder.h"
#include "OVindex/integration.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ov::test {

struct TextGraph {
    std::vector<int32_t> labels;
    std::vector<std::array<int32_t, 3>> edges; // u, v, label
};

inline std::string toText(const std::vector<TextGraph>& graphs) {
    std::string s;
    for (size_t g = 0; g < graphs.size(); ++g) {
        s += "t # " + std::to_string(g) + "\n";
        for (size_t v = 0; v < graphs[g].labels.size(); ++v)
            s += "v " + std::to_string(v) + " " + std::to_string(graphs[g].labels[v]) + "\n";
        for (auto& e : graphs[g].edges)
            s += "e " + std::to_string(e[0]) + " " + std::to_string(e[1]) + " " +
                 std::to_string(e[2]) + "\n";
    }
    return s;
}

inline std::string tempPath(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / "ov_tests";
    std::filesystem::create_directories(dir);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = info ? std::string(info->test_suite_name()) + "_" + info->name() : "x";
    for (char& c : tag)
        if (c == '/') c = '_';
    return (dir / (tag + "_" + name)).string();
}

inline std::string writeFile(const std::string& name, const std::string& content) {
    std::string p = tempPath(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

struct Built {
    std::unique_ptr<IndexBuilder> b = std::make_unique<IndexBuilder>();
    std::string out; // console output of loading and integration
};

inline Built buildFromFile(const std::string& path, int32_t n) {
    Built r;
    ::testing::internal::CaptureStdout();
    loadDatabase(*r.b, n, path.c_str());
    runIntegration(*r.b);
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
}

inline Built build(const std::vector<TextGraph>& graphs) {
    return buildFromFile(writeFile("db.txt", toText(graphs)), static_cast<int32_t>(graphs.size()));
}

} // namespace ov::test
