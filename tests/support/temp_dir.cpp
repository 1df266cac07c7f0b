/*
 * Gives a test a uniquely named directory under the system's temporary path and moves whole files
 * in and out of it, reporting failed opens and writes through GoogleTest.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorva_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    // mkdtemp has replaced the X's in pattern's own buffer, so pattern now names the real
    // directory.
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::file(const std::string &name) const {
    return path_ + "/" + name;
}

std::string temp_dir::write_file(const std::string &name, const std::string &contents) const {
    std::string path = file(name);
    std::ofstream stream(path, std::ios::binary);
    stream << contents;
    EXPECT_TRUE(stream.good()) << path;
    return path;
}

std::string temp_dir::write_file(const std::string &name,
                                 const std::vector<uint8_t> &contents) const {
    return write_file(name, std::string(contents.begin(), contents.end()));
}

std::vector<std::string> temp_dir::names(const std::string &sub) const {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(sub.empty() ? path_ : file(sub))) {
        found.push_back(entry.path().filename().string());
    }
    // directory_iterator gives the entries in no specified order.
    std::sort(found.begin(), found.end());
    return found;
}

std::string read_file(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    // A failed open marks the test as failed but does not stop it; the caller then gets an empty
    // string.
    EXPECT_TRUE(stream.is_open()) << path;
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}
