// pelmod: Pelmo without a window. This first version loads the engine from
// its base folder (accounts, options), reports what it found, writes the
// options and seen registers back and exits; fetching, the local POP3
// server and the timer loop join it as they are built.

#include <cstring>
#include <iostream>
#include <string>

#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace {

void Usage(std::ostream& out) {
  out << "Usage: pelmod [--home DIR] [--once] [--help]\n"
         "  --home DIR  keep all files in DIR instead of the executable's folder\n"
         "  --once      one pass over all accounts, then exit\n"
         "  --help      show this text\n";
}

}  // namespace

int main(int argc, char** argv) {
  pelmo::TEngineHome home;
  home.BaseFolder = pelmo::ExecutableFolder();
  home.ExeName = "pelmo";  // the window program's files, so both can share them
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--home" && i + 1 < argc) {
      home.BaseFolder = argv[++i];
    } else if (arg == "--once") {
      // Every run is a single pass for now.
    } else {
      std::cerr << "pelmod: unknown argument " << arg << "\n";
      Usage(std::cerr);
      return 2;
    }
  }

  try {
    pelmo::ForceDirectories(home.BaseFolder);
    pelmo::TTolvar engine(home);
    std::cout << "Pelmo engine loaded from " << engine.BaseFolder() << "\n"
              << "  options file: " << engine.OptionsFileName() << "\n"
              << "  accounts: " << engine.Accounts->Count() << "\n";
    for (int i = 0; i < engine.Accounts->Count(); ++i) {
      const auto* a = engine.Accounts->Items(i);
      std::cout << "    " << a->AccountDir() << "  name=" << a->name << "  server=" << a->popserver << ":"
                << a->popport << "  fetch=" << (a->enablefetch ? "on" : "off")
                << "  seen=" << a->SeenRegister.Count() << "\n";
    }
    std::cout << "  fetch timer: " << (engine.TimerEnabled() ? "on" : "off") << ", every "
              << engine.TimerInterval() / 1000 << " s\n"
              << "Fetching, the local POP3 server and the window are not built yet; "
                 "pelmod saved the options and exits.\n";
  } catch (const std::exception& e) {
    std::cerr << "pelmod: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
