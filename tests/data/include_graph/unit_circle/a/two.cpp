#include "a/two.h"

#include "one.h"
