#include <csignal>

#include "action/interrupt.h"
#include "cli/driver.h"

int main(int argc, char** argv) {
  // A file-size limit reached by truncation must fail the call, not kill the run.
  signal(SIGXFSZ, SIG_IGN);
  // A closed pipe must fail the write (EPIPE), so the run ends quietly with status 1.
  signal(SIGPIPE, SIG_IGN);
  // An interrupted rebuild or save removes what it wrote.
  walscope::install_interrupt_cleanup();
  return walscope::run_walscope(argc, argv);
}
