#include "tools/name_table.h"

#include <cerrno>

#include <fstream>

namespace ov::tools {

namespace {

// Ten digits at most keep v far from overflow. Leading zeros are refused: "7" matches 7, "07" does
// not.
bool isPosition(const std::string& s, int64_t expected) {
    if (s.empty() || s.size() > 10) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v == expected && (s.size() == 1 || s[0] != '0');
}

} // namespace

bool NameTable::load(const char* path, Error& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = inputOpenError(path, errno);
        return false;
    }
    names.clear();
    smiles.clear();
    labelling = kDefaultLabelling;
    std::string line;
    int64_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t t1 = line.find('\t');
        // A missing tab is passed on as npos; searching from npos + 1 would wrap to 0 and find the
        // first tab again.
        const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        const size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        if (t2 == std::string::npos ||
            (t3 != std::string::npos && line.find('\t', t3 + 1) != std::string::npos)) {
            error = formatError(path, "line", lineNo, 0,
                                "expected three or four fields, "
                                "position<TAB>name<TAB>smiles[<TAB>labelling]");
            return false;
        }
        if (!isPosition(line.substr(0, t1), lineNo - 1)) {
            error = formatError(path, "line", lineNo, 0,
                                "position \"" + line.substr(0, t1) + "\", expected " +
                                    std::to_string(lineNo - 1));
            return false;
        }
        // An omitted field equals the default written out, so lines of both kinds can be mixed.
        const std::string lab = t3 == std::string::npos ? kDefaultLabelling : line.substr(t3 + 1);
        if (lineNo == 1) {
            labelling = lab;
        } else if (lab != labelling) {
            error = formatError(path, "line", lineNo, 0,
                                "labelling \"" + lab + "\" differs from line 1 (\"" + labelling +
                                    "\")");
            return false;
        }
        names.push_back(line.substr(t1 + 1, t2 - t1 - 1));
        smiles.push_back(line.substr(t2 + 1, t3 == std::string::npos ? t3 : t3 - t2 - 1));
    }
    // getline also stops on a read error, which must not pass for the end of the file.
    if (in.bad()) {
        error = readError(path, errno);
        return false;
    }
    return true;
}

} // namespace ov::tools
