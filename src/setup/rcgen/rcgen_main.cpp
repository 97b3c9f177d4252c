// qv_rcgen: prints the dialogs' resource script, or checks a copy of it.
//   qv_rcgen                 the script on standard output
//   qv_rcgen --check FILE    exit 0 when FILE holds exactly that script
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "setup/resource_script.h"

int main(int argc, char** argv) {
  const std::string script = qv::ResourceScript();
  if (argc == 1) {
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string committed((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (!in || committed != script) {
      std::fprintf(stderr,
                   "%s differs from the dialog templates; regenerate it: qv_rcgen > %s\n",
                   argv[2], argv[2]);
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: qv_rcgen [--check FILE]\n");
  return 2;
}
