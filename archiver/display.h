// Names are shown through the host's printable (see host/printable.h).
#pragma once

#include "host/printable.h"
