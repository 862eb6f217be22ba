// README's code: every ```cpp or ```cmake block is a verbatim piece of the examples' sources, so the
// text a newcomer follows cannot drift from code that builds and passes its tests. ctest runs it
// before the examples' own tests whenever those are selected.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

struct Block {
  std::string language;
  std::string text;
  int line;
};

// The fenced blocks of a Markdown text, with their language tags.
std::vector<Block> blocks(const std::string& markdown) {
  std::vector<Block> found;
  std::istringstream lines(markdown);
  std::string line;
  int number = 0;
  Block* open = nullptr;
  while (std::getline(lines, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open == nullptr) {
        found.push_back({line.substr(3), "", number});
        open = &found.back();
      } else {
        open = nullptr;
      }
    } else if (open != nullptr) {
      open->text += line + "\n";
    }
  }
  return found;
}

TEST(Readme, EveryCodeBlockIsFoundInTheExample) {
  std::string source;
  for (const auto& entry : fs::recursive_directory_iterator(ROTA_SOURCE_DIR "/examples"))
    if (entry.is_regular_file()) source += ReadFile(entry.path()) + "\n";
  int checked = 0;
  for (const Block& block : blocks(ReadFile(ROTA_SOURCE_DIR "/README.md"))) {
    if (block.language != "cpp" && block.language != "cmake") continue;
    ++checked;
    EXPECT_NE(source.find(block.text), std::string::npos)
        << "README.md line " << block.line << ": this block is not in examples/ (mend README.md or the example, "
        << "then rerun: scripts/test release -R readme_test):\n"
        << block.text;
  }
  EXPECT_GT(checked, 0) << "README shows no code";
}

TEST(Readme, FindsBlocksAndTheirLanguages) {
  auto found = blocks("a\n```cpp\nint x;\n\nint y;\n```\n```\nls\n```\n");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].language, "cpp");
  EXPECT_EQ(found[0].text, "int x;\n\nint y;\n");
  EXPECT_EQ(found[0].line, 2);
  EXPECT_EQ(found[1].language, "");
}

}  // namespace
