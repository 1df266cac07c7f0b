// Installing with cmake --install, as a user or a packager does: the two
// programs in bin/ and the manual page in share/man/man1, which man renders
// without a warning and which names every option the program knows.
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

bool is_executable_file(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & S_IXUSR) != 0;
}

// The option words of the program's usage text: the first word of each of
// its indented lines, and the aliases listed beside it.
std::vector<std::string> usage_words(const std::string &usage) {
    std::vector<std::string> words;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("   -", 0) != 0) {
            continue;
        }
        std::istringstream parts(line);
        for (std::string word; parts >> word && word[0] == '-';) {
            if (word.back() == ',') {
                word.pop_back();
            }
            words.push_back(word);
        }
    }
    return words;
}

bool names_word(const std::string &text, const std::string &word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        const size_t end = at + word.size();
        const bool ends = end == text.size() || text[end] == ' ' || text[end] == ',' ||
                          text[end] == '\n' || text[end] == '.';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

class installed : public testing::Test {
  protected:
    void SetUp() override {
        const process_result install =
            run_process(LORVA_CMAKE, {"--install", LORVA_BINARY_DIR, "--prefix", prefix.path()});
        ASSERT_EQ(install.status, 0) << install.out << install.err;
    }
    temp_dir prefix;
};

TEST_F(installed, puts_both_programs_in_bin_and_they_run) {
    const std::string prog = prefix.file("bin/lorva_prog");
    const std::string sim = prefix.file("bin/lorva_sim");
    ASSERT_TRUE(is_executable_file(prog));
    ASSERT_TRUE(is_executable_file(sim));
    const process_result version = run_process(prog, {"-version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.ends_with("\nlorva_prog " LORVA_VERSION "\n")) << version.out;
    const process_result help = run_process(sim, {"--help"});
    EXPECT_EQ(help.status, 0);
}

TEST_F(installed, manual_page_renders_without_warnings_and_names_every_option) {
    const std::string page = prefix.file("share/man/man1/lorva_prog.1");
    ASSERT_TRUE(read_file(page).rfind(".\\\"", 0) == 0) << "no manual page at " << page;
    // Plain ASCII at 80 columns; --warnings=w has groff report every kind of
    // problem ("all" leaves out undefined macros).
    const process_result man =
        run_process("/usr/bin/env", {"LC_ALL=C", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "man",
                                     "--warnings=w", "-l", page});
    ASSERT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    const std::string &text = man.out;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "WIRING",
                                "OUTPUT", "EXIT STATUS", "EXAMPLES"}) {
        EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    }
    EXPECT_NE(text.find("lorva_prog " LORVA_VERSION), std::string::npos);

    // Every option of the usage text, and every command and option by name,
    // so that one the usage text leaves out must still be in the manual.
    std::vector<std::string> words =
        usage_words(run_process(prefix.file("bin/lorva_prog"), {"-h"}).out);
    EXPECT_GE(words.size(), 10u);
    for (const char *word :
         {"-lpc",     "-info",           "-run",          "-execute", "-write",   "-read", "-flash",
          "-erase",   "-addr",           "-verify",       "-crp",     "-verbose", "-port", "-baud",
          "-control", "-control-invert", "-control-swap", "-term",    "-version", "-h"}) {
        words.push_back(word);
    }
    for (const std::string &word : words) {
        EXPECT_TRUE(names_word(text, word)) << word;
    }
}

} // namespace
