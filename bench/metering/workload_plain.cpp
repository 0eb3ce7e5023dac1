// The unmetered copy of the workloads. It needs a source file of its own: kav_metered() marks source
// files, so a file shared with the metered copy would be metered in both.
#include "workload.cpp"
