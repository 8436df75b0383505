// vexa-map-preview: started by the desktop app; reads no command line.
#include <signal.h>
#include <unistd.h>

#include "map-preview/map_preview.hpp"

int main() {
  // A reader that went away must show as an exit status, not a signal death.
  signal(SIGPIPE, SIG_IGN);
  auto service = vexa::map_preview::platform_map_service();
  int status = vexa::map_preview::preview_main(*service, vexa::map_preview::kTimeout);
  // No destructor runs after the outcome: a completion still on its way can't
  // reach standard output or end the process another way.
  _exit(status);
}
