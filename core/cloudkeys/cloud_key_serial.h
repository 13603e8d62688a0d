#pragma once

// The serial moved down to the records layer, where the blob downloads take turns on it too.
#include "clouddb/cloud_key_serial.h"
