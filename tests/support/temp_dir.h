// A directory of its own for one test, removed with its contents at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    // The path of name inside the directory.
    std::string file(const std::string &name) const;
    // Writes contents (bytes, as they are) to name and returns its path.
    std::string write_file(const std::string &name, const std::string &contents) const;
    std::string write_file(const std::string &name, const std::vector<uint8_t> &contents) const;
    // The names of the entries in the directory, or in its folder sub, sorted.
    std::vector<std::string> names(const std::string &sub = "") const;

  private:
    std::string path_;
};

// The whole contents of a file; fails the calling test when it cannot be read.
std::string read_file(const std::string &path);
