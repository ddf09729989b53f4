// Builds an IndexBuilder from graphs given in memory: writes them as a graph
// text file, loads and integrates them, and keeps the console output.
#pragma once

#include "builder/database_loader.h"
#include "builder/index_builder.h"
#include "builder/integration.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ov::test {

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

inline Built build(const std::vector<Graph>& graphs) {
    const TempDir dir;
    return buildFromFile(dir.write("db.txt", graphText(graphs)),
                         static_cast<int32_t>(graphs.size()));
}

} // namespace ov::test
