/*
 * Makes and removes a scratch directory and moves whole files to and from strings, byte for byte,
 * without GoogleTest.
 */
#include "tests/support/temporary_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

temporary_directory::temporary_directory() {
    char name[] = "/tmp/lorva_test_XXXXXX";
    if (mkdtemp(name) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = name;
}

temporary_directory::~temporary_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const std::string &content) {
    // The unnamed stream is flushed and closed as this statement ends.
    std::ofstream(path, std::ios::binary) << content;
}

std::string file_content(const std::string &path) {
    std::stringstream content;
    // A file that did not open yields no characters, so content stays empty.
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}
