// tessel-mcp: the MCP server of Tessel on stdio.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tessel-mcp %s\n", TESSEL_VERSION);
    return 0;
  }
  std::fprintf(stderr, "tessel-mcp %s\n", TESSEL_VERSION);
  return 0;
}
