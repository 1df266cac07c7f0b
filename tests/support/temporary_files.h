// Scratch files for tests.
#pragma once

#include <string>

// A fresh directory under /tmp, removed with everything in it when it goes.
class temporary_directory {
  public:
    temporary_directory();
    ~temporary_directory();
    temporary_directory(const temporary_directory &) = delete;
    temporary_directory &operator=(const temporary_directory &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content);
// The whole file, or an empty text when it cannot be read.
std::string file_content(const std::string &path);
