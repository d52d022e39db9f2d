/* Stand-in for the kernel header of the same name: see kstub_kernel.h. */
#include "../../kstub_kernel.h"
