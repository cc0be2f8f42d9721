// The table itself is header-only; this unit checks that the public headers stand alone.
#include <velmora/ssh/connection_table.h>
#include "output_flow.h"
#include <velmora/ssh/attachments.h>
