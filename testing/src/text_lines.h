// Counting the lines of a captured text (a log, a program's output) that hold a piece of text.
#pragma once

#include <sstream>
#include <string>

namespace qvtest {

inline int count_lines_with(const std::string &text, const std::string &what) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace qvtest
