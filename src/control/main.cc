// quillbrix: drives a 1-Wire bus adapter on a serial line and turns what the
// bus reports into plain text files.
#include "base/notify.h"
#include "base/run.h"
#include "base/sys.h"
#include "control/cycle.h"
#include "control/startup.h"

int main(int argc, char** argv) {
    sys_start();     // before anything else is opened
    static Run run;  // the whole run state, for the whole run
    run_init(run);
    notify_init();
    startup(run, argc, argv);
    notify_ready();
    run_cycle(run);
}
