// quillbrix: drives a 1-Wire bus adapter on a serial line and turns what the
// bus reports into plain text files.
#include "base/run.h"
#include "control/cycle.h"
#include "control/startup.h"

int main(int argc, char** argv) {
    static Run run;  // the whole run state, for the whole run
    run_init(run);
    startup(run, argc, argv);
    run_cycle(run);
}
