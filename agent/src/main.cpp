// quarn-agent: application mode without arguments; keep mode with "--keep",
// "--kept" or "--rekept" and enough further arguments.

#include <cstring>
#include <string>

#include "agent.hpp"

namespace {

agent::Holder holder_from(char** argv, int first, int argc) {
  agent::Holder h{argv[first], argv[first + 1], argv[first + 2], {}};
  for (int i = first + 3; i < argc; ++i) h.args.emplace_back(argv[i]);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--rekept") == 0) {
    return agent::run_resumed_keeper(argv[2], holder_from(argv, 3, argc));
  }
  if (argc >= 5 && std::strcmp(argv[1], "--keep") == 0) {
    return agent::run_launcher(argv, holder_from(argv, 2, argc));
  }
  if (argc >= 5 && std::strcmp(argv[1], "--kept") == 0) {
    return agent::run_keeper(holder_from(argv, 2, argc));
  }
  agent::run_application();
}
