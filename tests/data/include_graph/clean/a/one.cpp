#include "a/one.h"
#include "vendor.h"
