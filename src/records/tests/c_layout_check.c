/* Nothing to run: including the headers in a C unit makes the C compiler
 * evaluate their size and offset assertions. */
#include "HeadTrackingData.h"
#include "JkSharedMemory.h"

int records_c_layout_check_size(void) { return (int)sizeof(JkSharedMemoryData_t); }
